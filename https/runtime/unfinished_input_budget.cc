#include "https/runtime/unfinished_input_budget.h"

#include <unistd.h>

#include <algorithm>

namespace https {
namespace {

// A thirty-second of the machine's memory, at least 64 MiB: room for
// hundreds of full 1 MiB heads or frames at once on a small machine.
size_t budgetFromMemory() {
  constexpr size_t kFloor = 64 << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kFloor;
  return std::max(kFloor, static_cast<size_t>(pages) / 32 * static_cast<size_t>(pageSize));
}

}  // namespace

SharedByteBudget& unfinishedInputBudget() {
  static SharedByteBudget* budget = new SharedByteBudget(budgetFromMemory());
  return *budget;
}

}  // namespace https
