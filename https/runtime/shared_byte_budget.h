// A count of bytes shared by the tasks of all workers: a task takes bytes
// before it holds that much memory and gives them back when it lets the
// memory go. When too few are left the task waits, in order of arrival,
// until others have given back enough; it is never refused.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace https {

class SharedByteBudget {
 public:
  explicit SharedByteBudget(size_t capacity) : capacity_(capacity), available_(capacity) {}
  SharedByteBudget(const SharedByteBudget&) = delete;
  SharedByteBudget& operator=(const SharedByteBudget&) = delete;

  // Takes `n` bytes (at most the whole capacity), suspending the calling
  // task while they are not there or earlier takers still wait. Must be
  // called from a task.
  void take(size_t n);
  // Gives back `n` bytes taken before; wakes the waiting takers they satisfy.
  void giveBack(size_t n);

  size_t capacity() const { return capacity_; }
  size_t available() const;
  size_t waitingTakers() const;

 private:
  struct Waiter;

  const size_t capacity_;
  mutable std::mutex mutex_;
  size_t available_;
  std::deque<Waiter*> waiters_;
};

}  // namespace https
