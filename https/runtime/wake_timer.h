// A call at a point in time from the worker's event loop, with no task
// waiting for it: a connection that waits without a task still has its
// timers fire, and the call starts the task that acts on them.
#pragma once

#include <chrono>

namespace https {

class WakeTimer {
 public:
  WakeTimer() = default;
  ~WakeTimer() { cancel(); }
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  // Calls fire(context) once at `at`, from the event loop of the calling
  // task's worker and outside any task, unless cancel() comes first. Replaces
  // an earlier arming. Must be called from a task.
  void arm(std::chrono::steady_clock::time_point at, void (*fire)(void*), void* context);
  // After this, the call of the last arming never comes.
  void cancel();
  bool armed() const { return pending_ != nullptr; }

 private:
  struct Pending;
  Pending* pending_ = nullptr;
};

}  // namespace https
