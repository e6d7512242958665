// A long loop over input whose size the client decides (the entries of a
// huge directory, thousands of byte ranges, the fields of a 1 MiB request
// head) would keep every other task of its worker waiting. Such a loop
// spends one unit of a YieldBudget per step; after a few milliseconds of
// work the budget lets the worker's other ready tasks run, then goes on.
// The slice is the task's, not the budget's: a task that runs many small
// pieces of such work in one go (a connection running one request after
// another without waiting) yields as often as one long loop.
#pragma once

#include <chrono>

namespace https {

class YieldBudget {
 public:
  // The work a task may do in one piece before it lets the others run.
  static constexpr std::chrono::microseconds kSlice{2000};

  YieldBudget() = default;

  // One step of work done. Looks at the clock only every few steps, so a
  // step may be as small as one comparison.
  void spend() {
    if (++steps_ % kStepsPerClockReading == 0) yieldIfSliceUsed();
  }

 private:
  static constexpr unsigned kStepsPerClockReading = 64;

  void yieldIfSliceUsed();

  unsigned steps_ = 0;
};

}  // namespace https
