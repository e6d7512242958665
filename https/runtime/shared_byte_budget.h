// A count of bytes shared by the tasks of all workers: a task takes bytes
// before it holds that much memory and gives them back when it lets the
// memory go. When too few are left the task waits, in order of arrival,
// until others have given back enough.
//
// Bytes taken through a Share can be taken back: while takers wait, a share
// that holds bytes and has made no progress for the stall limit, while it
// waits for its client or for more budget, is reclaimed (its holder is told
// to let go), oldest progress first, until the waiters are covered. A share's taker that waits also looks,
// every look interval, whether its client is still there and leaves the
// queue at once when it is not. So holders that stop neither keep the budget
// from others for ever nor, once gone, keep their place in the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace https {

class SharedByteBudget {
 public:
  struct Timing {
    std::chrono::milliseconds lookInterval{100};
    std::chrono::milliseconds stallLimit{1000};
  };

  explicit SharedByteBudget(size_t capacity) : SharedByteBudget(capacity, Timing()) {}
  SharedByteBudget(size_t capacity, Timing timing)
      : capacity_(capacity), timing_(timing), available_(capacity) {}
  SharedByteBudget(const SharedByteBudget&) = delete;
  SharedByteBudget& operator=(const SharedByteBudget&) = delete;

  // Takes `n` bytes (at most the whole capacity), suspending the calling
  // task while they are not there or earlier takers still wait. Never taken
  // back. Must be called from a task.
  void take(size_t n);
  // Gives back `n` bytes taken before; wakes the waiting takers they satisfy.
  void giveBack(size_t n);

  // The bytes one task holds, for as long as it holds them; used by that
  // task only. Registered with the budget only while it holds bytes.
  class Share {
   public:
    // `reclaim(context)` is called on the worker that made the share,
    // outside any task, when the budget takes the share back: the holder
    // must end what holds the memory (a waiting take then fails) and give
    // the bytes back soon.
    Share(SharedByteBudget& budget, void (*reclaim)(void*), void* context)
        : budget_(budget), reclaim_(reclaim), reclaimContext_(context) {}
    ~Share() { giveBackAll(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `n` more bytes as SharedByteBudget::take does. While waiting it
    // asks `clientGone(goneContext)` every look interval; it returns false,
    // with nothing more taken, when that says the client has left or when
    // the share has been taken back. Must be called from a task.
    bool take(size_t n, bool (*clientGone)(void*), void* goneContext);
    void giveBackAll();
    size_t held() const { return held_; }
    bool reclaimed() const { return reclaimed_; }

    // Whether the budget may take the share back once it has made no
    // progress for the stall limit: set while the holder waits for its
    // client, not while it works. (While it waits in take() it may be taken
    // back too.) Setting it starts the stall limit again.
    void setReclaimable(bool reclaimable);
    // The client has sent more: the stall limit starts again.
    void noteProgress();

   private:
    friend class SharedByteBudget;

    SharedByteBudget& budget_;
    void (*reclaim_)(void*);
    void* reclaimContext_;
    uint64_t id_ = 0;             // given at registration, under the budget's lock
    void* context_ = nullptr;     // the worker's event loop, set at the first take
    size_t held_ = 0;             // changed under the budget's lock
    bool registered_ = false;     // under the budget's lock
    bool reclaimPosted_ = false;  // under the budget's lock
    bool waiting_ = false;        // under the budget's lock: queued for more
    bool reclaimed_ = false;      // on the share's worker only
    std::atomic<bool> reclaimable_{false};
    std::atomic<int64_t> lastProgress_{0};  // steady clock, nanoseconds
  };

  size_t capacity() const { return capacity_; }
  size_t available() const;
  size_t waitingTakers() const;
  // Shares that hold bytes.
  size_t holdingShares() const;

 private:
  struct Waiter;

  void grantLocked();
  void registerLocked(Share* share);
  void reclaimStalledLocked(const Share* asking);
  void runReclaim(uint64_t id);

  const size_t capacity_;
  const Timing timing_;
  mutable std::mutex mutex_;
  size_t available_;
  std::deque<Waiter*> waiters_;
  std::unordered_map<uint64_t, Share*> holders_;
  uint64_t nextShareId_ = 1;
};

}  // namespace https
