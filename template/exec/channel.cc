/*
 * A mutex-guarded queue whose condition variable wakes receivers; close() wakes them all, since
 * each one has to recheck closed_.
 */
#include "template/exec/channel.h"

#include <utility>

namespace tmpl {

void BufferedChannel::send(Value v) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(v));
  }
  // Notified after the lock is released, so the woken receiver can take the mutex; one value
  // serves one receiver.
  ready_.notify_one();
}

void BufferedChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<Value> BufferedChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  Value v = std::move(queue_.front());
  queue_.pop_front();
  return v;
}

std::size_t BufferedChannel::length() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tmpl
