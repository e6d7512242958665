#include "https/runtime/shared_byte_budget.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "https/runtime/runtime.h"
#include "https/runtime/runtime_asio.h"

namespace https {

// A taker suspended on its own worker; the grant is posted there, since an
// event belongs to the worker that waits on it.
struct SharedByteBudget::Waiter {
  size_t bytes;
  boost::asio::io_context* context;
  Event granted;
};

void SharedByteBudget::take(size_t n) {
  n = std::min(n, capacity_);
  Waiter self{n, &currentContext(), {}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiters_.empty() && available_ >= n) {
      available_ -= n;
      return;
    }
    waiters_.push_back(&self);
  }
  self.granted.wait();
}

void SharedByteBudget::giveBack(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = std::min(capacity_, available_ + n);
  // First come, first served: a large taker is not overtaken by small ones.
  while (!waiters_.empty() && waiters_.front()->bytes <= available_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    available_ -= w->bytes;
    // The waiter stays on its stack until this wake-up has run.
    boost::asio::post(*w->context, [w] { w->granted.set(); });
  }
}

size_t SharedByteBudget::available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_;
}

size_t SharedByteBudget::waitingTakers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}

}  // namespace https
