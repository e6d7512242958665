#include "https/runtime/shared_byte_budget.h"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>

#include "https/runtime/runtime.h"
#include "https/runtime/runtime_asio.h"

namespace https {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A taker suspended on its own worker; the grant is posted there, since an
// event belongs to the worker that waits on it.
struct SharedByteBudget::Waiter {
  size_t bytes;
  boost::asio::io_context* context;
  Share* share;              // null for a plain take
  bool grantPosted = false;  // under the lock: the bytes are the waiter's
  Event granted;
};

void SharedByteBudget::grantLocked() {
  // First come, first served: a large taker is not overtaken by small ones.
  while (!waiters_.empty() && waiters_.front()->bytes <= available_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    available_ -= w->bytes;
    w->grantPosted = true;
    if (w->share != nullptr) {
      w->share->waiting_ = false;
      w->share->held_ += w->bytes;
      registerLocked(w->share);
    }
    // The waiter stays on its stack until this wake-up has run.
    boost::asio::post(*w->context, [w] { w->granted.set(); });
  }
}

// A share is known to the budget while it holds bytes, under an id of its
// own: a reclaim posted to its worker finds it by id, or learns that it is
// gone.
void SharedByteBudget::registerLocked(Share* share) {
  if (share->registered_) return;
  share->registered_ = true;
  share->id_ = nextShareId_++;
  holders_.emplace(share->id_, share);
}

void SharedByteBudget::take(size_t n) {
  n = std::min(n, capacity_);
  Waiter self{n, &currentContext(), nullptr, false, {}};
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
  grantLocked();
}

bool SharedByteBudget::Share::take(size_t n, bool (*clientGone)(void*), void* goneContext) {
  if (reclaimed_) return false;
  SharedByteBudget& b = budget_;
  n = std::min(n, b.capacity_);
  context_ = &currentContext();
  Waiter self{n, static_cast<boost::asio::io_context*>(context_), this, false, {}};
  {
    std::lock_guard<std::mutex> lock(b.mutex_);
    if (b.waiters_.empty() && b.available_ >= n) {
      b.available_ -= n;
      held_ += n;
      b.registerLocked(this);
      return true;
    }
    b.waiters_.push_back(&self);
    waiting_ = true;
  }
  for (;;) {
    if (self.granted.waitFor(b.timing_.lookInterval)) break;
    const bool leave = reclaimed_ || (clientGone != nullptr && clientGone(goneContext));
    std::lock_guard<std::mutex> lock(b.mutex_);
    if (self.grantPosted) break;  // the wake-up is on its way
    if (leave) {
      waiting_ = false;
      b.waiters_.erase(std::find(b.waiters_.begin(), b.waiters_.end(), &self));
      b.grantLocked();  // those behind may fit now
      return false;
    }
    if (b.waiters_.front() == &self) b.reclaimStalledLocked(this);
  }
  self.granted.wait();
  // Taken back while the grant was on its way: the bytes are held, and go
  // back with the share.
  return !reclaimed_;
}

void SharedByteBudget::Share::giveBackAll() {
  if (!registered_ && held_ == 0) return;
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  budget_.available_ = std::min(budget_.capacity_, budget_.available_ + held_);
  held_ = 0;
  if (registered_) {
    budget_.holders_.erase(id_);
    registered_ = false;
  }
  reclaimPosted_ = false;
  budget_.grantLocked();
}

void SharedByteBudget::Share::setReclaimable(bool reclaimable) {
  if (reclaimable) noteProgress();
  reclaimable_.store(reclaimable, std::memory_order_relaxed);
}

void SharedByteBudget::Share::noteProgress() { lastProgress_.store(nowNanos(), std::memory_order_relaxed); }

// Takes back the shares that made no progress for the stall limit, oldest
// progress first, until they and the free bytes cover the waiters. A share
// that waits for more counts too: shares that hold bytes and all wait for
// more would otherwise wait for each other for ever.
void SharedByteBudget::reclaimStalledLocked(const Share* asking) {
  size_t wanted = 0;
  for (const Waiter* w : waiters_) wanted += w->bytes;
  size_t coming = available_;
  const int64_t stalledBefore =
      nowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.stallLimit).count();
  std::vector<Share*> stalled;
  for (const auto& [id, share] : holders_) {
    if (share->reclaimPosted_) {
      coming += share->held_;
    } else if (share != asking && share->held_ > 0 &&
               (share->waiting_ || share->reclaimable_.load(std::memory_order_relaxed)) &&
               share->lastProgress_.load(std::memory_order_relaxed) < stalledBefore) {
      stalled.push_back(share);
    }
  }
  if (coming >= wanted || stalled.empty()) return;
  std::sort(stalled.begin(), stalled.end(), [](const Share* a, const Share* b) {
    return a->lastProgress_.load(std::memory_order_relaxed) <
           b->lastProgress_.load(std::memory_order_relaxed);
  });
  for (Share* share : stalled) {
    if (coming >= wanted) break;
    share->reclaimPosted_ = true;
    coming += share->held_;
    boost::asio::post(*static_cast<boost::asio::io_context*>(share->context_),
                      [this, id = share->id_] { runReclaim(id); });
  }
}

void SharedByteBudget::runReclaim(uint64_t id) {
  Share* share = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = holders_.find(id);
    if (it == holders_.end() || !it->second->reclaimPosted_) return;  // let go meanwhile
    share = it->second;
    // On the share's worker, whose task is not running now: still waiting
    // for its client or the budget, or it has moved on since the reclaim
    // was posted.
    if (!share->waiting_ && !share->reclaimable_.load(std::memory_order_relaxed)) {
      share->reclaimPosted_ = false;
      return;
    }
  }
  share->reclaimed_ = true;
  share->reclaim_(share->reclaimContext_);
}

size_t SharedByteBudget::available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_;
}

size_t SharedByteBudget::waitingTakers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_.size();
}

size_t SharedByteBudget::holdingShares() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holders_.size();
}

}  // namespace https
