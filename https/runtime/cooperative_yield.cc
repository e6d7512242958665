#include "https/runtime/cooperative_yield.h"

#include "https/runtime/runtime.h"

namespace https {

void YieldBudget::yieldIfSliceUsed() {
  const auto now = std::chrono::steady_clock::now();
  if (now - sliceStart_ < kSlice) return;
  // Outside a task (a tool, a test) there is nothing to let run.
  if (inTask()) yieldTask();
  sliceStart_ = std::chrono::steady_clock::now();
}

}  // namespace https
