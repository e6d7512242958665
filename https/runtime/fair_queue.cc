#include "https/runtime/fair_queue.h"

#include <algorithm>
#include <cassert>

namespace https {
std::chrono::nanoseconds FairQueue::steadyClock() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

FairQueue::FairQueue(void (*requestTurn)(void*), void* context, Clock clock)
    : requestTurn_(requestTurn), context_(context), clock_(clock) {}

TaskGroup* FairQueue::createGroup() {
  auto* group = new TaskGroup(*this);
  group->nextLive_ = live_;
  if (live_ != nullptr) live_->prevLive_ = group;
  live_ = group;
  return group;
}

void TaskGroup::unref() {
  assert(refs_ > 0 && "a task group released more often than it was held");
  if (--refs_ == 0) queue_->destroy(this);
}

void FairQueue::destroy(TaskGroup* group) {
  if (group->prevLive_ != nullptr) group->prevLive_->nextLive_ = group->nextLive_;
  if (group->nextLive_ != nullptr) group->nextLive_->prevLive_ = group->prevLive_;
  if (live_ == group) live_ = group->nextLive_;
  delete group;
}

// What every queued item's owner guarantees: its task is suspended and
// queued nowhere else, and its group is alive and served by this queue.
void FairQueue::checkPushable(const TaskGroup& group, const ReadyItem& item) const {
  assert(!item.queued && "a ready item queued twice");
  assert(item.run != nullptr);
  assert(group.refs_ > 0 && group.queue_ == this && "ready work for a group that is gone");
  (void)group;
  (void)item;
}

void FairQueue::push(TaskGroup& group, ReadyItem& item) {
  checkPushable(group, item);
  item.queued = true;
  item.nextReady = nullptr;
  if (group.tail_ != nullptr) {
    group.tail_->nextReady = &item;
  } else {
    group.head_ = &item;
  }
  group.tail_ = &item;
  becameReady(group);
}

void FairQueue::pushFront(TaskGroup& group, ReadyItem& item) {
  checkPushable(group, item);
  item.queued = true;
  item.nextReady = group.head_;
  group.head_ = &item;
  if (group.tail_ == nullptr) group.tail_ = &item;
  becameReady(group);
}

void FairQueue::becameReady(TaskGroup& group) {
  if (!group.queued_) {
    // Back from a wait: no credit for the time it did not compete.
    group.used_ = std::max(group.used_, floor_);
    enter(group);
  }
  if (!inTurn_) requestTurnOnce();
}

void FairQueue::enter(TaskGroup& group) {
  group.queued_ = true;
  group.order_ = nextOrder_++;
  heap_.push_back(&group);
  std::push_heap(heap_.begin(), heap_.end(), servedMore);
}

void FairQueue::requestTurnOnce() {
  if (turnRequested_) return;
  turnRequested_ = true;
  requestTurn_(context_);
}

void FairQueue::runTurn() {
  turnRequested_ = false;
  inTurn_ = true;
  endTurn_ = false;
  const std::chrono::nanoseconds turnStart = clock_();
  if (endedByYield_) roundTrip_ = std::min(turnStart - lastTurnEnd_, std::chrono::nanoseconds(kTurn));
  std::chrono::nanoseconds now = turnStart;
  while (!heap_.empty() && !endTurn_ && now - turnStart < kTurn) {
    std::pop_heap(heap_.begin(), heap_.end(), servedMore);
    TaskGroup& group = *heap_.back();
    heap_.pop_back();
    floor_ = std::max(floor_, group.used_);

    ReadyItem* item = group.head_;
    group.head_ = item->nextReady;
    if (group.head_ == nullptr) group.tail_ = nullptr;
    item->nextReady = nullptr;
    item->queued = false;
    // Still counted as queued while it runs: work it queues for its own
    // group waits for the group's next turn instead of entering the heap twice.
    group.queued_ = true;

    // The item may end the group's last task; the group must outlive it here.
    group.ref();
    const std::chrono::nanoseconds started = now;
    item->run(item);
    now = clock_();
    const std::chrono::nanoseconds ran = now - started;
    group.used_ += ran;
    // A task that yields ends the turn and makes the worker go round its
    // event loop before the next: its group pays for that round, or a task
    // that yields after a moment's work would take many turns for each one
    // of a group that works its slice through.
    if (endTurn_) group.used_ += roundTrip_;
    // The floor moves on as the worker serves its ready groups, each at an
    // equal rate: a group coming back from a wait, or a new connection,
    // starts level with the groups being served now, not level with the
    // least served of them. Otherwise a stream of new connections, each
    // entering at a floor that never moves, would keep a busy connection
    // that ran a little ahead of them waiting for as long as they keep
    // coming.
    floor_ += ran / static_cast<std::chrono::nanoseconds::rep>(heap_.size() + 1);
    group.queued_ = false;
    if (group.head_ != nullptr) enter(group);
    group.unref();
  }
  inTurn_ = false;
  lastTurnEnd_ = now;
  endedByYield_ = endTurn_;
  if (!heap_.empty()) requestTurnOnce();
}

bool FairQueue::servedMore(const TaskGroup* a, const TaskGroup* b) {
  // The heap keeps its "largest" element on top; here that is the group to
  // run next: the least used, and among equals the one queued first.
  if (a->used_ != b->used_) return a->used_ > b->used_;
  return a->order_ > b->order_;
}

}  // namespace https
