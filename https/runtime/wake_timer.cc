#include "https/runtime/wake_timer.h"

#include <boost/asio/steady_timer.hpp>

#include "https/runtime/runtime_asio.h"

namespace https {

// The armed timer lives apart from its owner: a cancelled one still
// completes (aborted) in the event loop, and frees itself then.
struct WakeTimer::Pending {
  explicit Pending(std::chrono::steady_clock::time_point at) : timer(currentContext(), at) {}
  boost::asio::steady_timer timer;
  WakeTimer* owner = nullptr;
  void (*fire)(void*) = nullptr;
  void* context = nullptr;
};

void WakeTimer::arm(std::chrono::steady_clock::time_point at, void (*fire)(void*), void* context) {
  cancel();
  auto* p = new Pending(at);
  p->owner = this;
  p->fire = fire;
  p->context = context;
  pending_ = p;
  p->timer.async_wait([p](const boost::system::error_code&) {
    WakeTimer* owner = p->owner;
    void (*call)(void*) = p->fire;
    void* context = p->context;
    delete p;
    if (owner == nullptr) return;  // cancelled
    owner->pending_ = nullptr;
    call(context);
  });
}

void WakeTimer::cancel() {
  if (pending_ == nullptr) return;
  pending_->owner = nullptr;
  pending_->timer.cancel();
  pending_ = nullptr;
}

}  // namespace https
