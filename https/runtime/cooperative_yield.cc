#include "https/runtime/cooperative_yield.h"

#include <cstdint>

#include "https/runtime/runtime.h"

namespace https {
namespace {

// The slice of the task running on this thread: it starts at the first
// clock reading of the task's turn, whichever budget takes it.
struct Slice {
  uint64_t turn = ~uint64_t{0};
  std::chrono::steady_clock::time_point start;
};
thread_local Slice slice;

}  // namespace

void YieldBudget::yieldIfSliceUsed() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t turn = taskTurn();
  if (slice.turn != turn) {
    slice.turn = turn;
    slice.start = now;
    return;
  }
  if (now - slice.start < kSlice) return;
  // Outside a task (a tool, a test) there is nothing to let run.
  if (inTask()) {
    yieldTask();
  } else {
    slice.start = now;
  }
}

}  // namespace https
