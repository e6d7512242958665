#include "https/runtime/unfinished_input_budget.h"

#include "https/runtime/machine_memory.h"

namespace https {

// A thirty-second of the machine's memory, at least 64 MiB: room for
// hundreds of full 1 MiB heads or frames at once on a small machine.
SharedByteBudget& unfinishedInputBudget() {
  static SharedByteBudget* budget = new SharedByteBudget(shareOfMachineMemory(32, 64 << 20));
  return *budget;
}

}  // namespace https
