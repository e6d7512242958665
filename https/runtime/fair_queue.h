// Which ready task a worker runs next. Tasks belong to groups: a connection's
// task and every task it spawns form one group. A worker rotates between
// groups first and between a group's tasks second, so a client with 250 busy
// streams gets the same share of its worker as a client with one.
//
// A group's share is the time its tasks ran when this queue resumed them; the
// ready group that has used the least runs next. A group that becomes ready
// after a wait starts no lower than the groups that are running now, so idle
// time is not saved up as credit, and the debt of a busy group is paid back
// only against the groups it competes with, new connections among them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace https {

// One piece of ready work (a task to resume or to start), linked into its
// group's queue. Lives in the waiting task's frame or in the spawn request.
struct ReadyItem {
  void (*run)(ReadyItem*) = nullptr;
  ReadyItem* nextReady = nullptr;
  // In a group's queue, from push until the queue takes it to run. A task
  // is queued in one place at a time: queued twice, it would be resumed
  // twice and run on a stack that it has already left.
  bool queued = false;
};

class FairQueue;

// The tasks of one connection. Counted references: each live task of the
// group and each pending start holds one. Used by one worker only.
class TaskGroup {
 public:
  void ref() { ++refs_; }
  void unref();

 private:
  friend class FairQueue;
  explicit TaskGroup(FairQueue& queue) : queue_(&queue) {}

  FairQueue* queue_;
  // The queue's list of live groups: tasks suspended for good at exit hold
  // theirs only from their own stacks, which leak checkers do not see.
  TaskGroup* prevLive_ = nullptr;
  TaskGroup* nextLive_ = nullptr;
  size_t refs_ = 1;
  ReadyItem* head_ = nullptr;
  ReadyItem* tail_ = nullptr;
  std::chrono::nanoseconds used_{0};  // run time spent through the queue
  uint64_t order_ = 0;                // ties between equal shares go first in, first out
  bool queued_ = false;
};

class FairQueue {
 public:
  using Clock = std::chrono::nanoseconds (*)();
  // Longest run of work in one turn before the event loop gets its say
  // (socket readiness, timers); a turn also ends after a task yielded.
  static constexpr std::chrono::microseconds kTurn{500};

  // `requestTurn(context)` must make the event loop call runTurn() soon,
  // later and not from inside the call; it is called once for each turn
  // needed.
  FairQueue(void (*requestTurn)(void*), void* context, Clock clock = steadyClock);
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // A new group with one reference, served by this queue.
  TaskGroup* createGroup();

  // Queues `item` behind the group's other ready work.
  void push(TaskGroup& group, ReadyItem& item);
  // Queues `item` ahead of the group's other ready work: for a task woken
  // by its connection's input, which decides what the others still do.
  void pushFront(TaskGroup& group, ReadyItem& item);

  // Runs ready work, the least served group first, until none is left, the
  // turn's time is used, or a task yielded.
  void runTurn();

  // Ends the running turn after the current item (a task that yields asks
  // for the event loop's other work to run before it continues).
  void endTurn() { endTurn_ = true; }

  bool empty() const { return heap_.empty(); }

  static std::chrono::nanoseconds steadyClock();

 private:
  friend class TaskGroup;
  static bool servedMore(const TaskGroup* a, const TaskGroup* b);
  void destroy(TaskGroup* group);
  void checkPushable(const TaskGroup& group, const ReadyItem& item) const;
  void becameReady(TaskGroup& group);
  void enter(TaskGroup& group);
  void requestTurnOnce();

  void (*requestTurn_)(void*);
  void* context_;
  Clock clock_;
  std::vector<TaskGroup*> heap_;  // ready groups, least used on top
  TaskGroup* live_ = nullptr;
  // Where a group that becomes ready starts: at least the share of the group
  // that ran last, and advanced by each run's time divided among the groups
  // that were ready then.
  std::chrono::nanoseconds floor_{0};
  uint64_t nextOrder_ = 0;
  // The time from the end of a turn that a task's yield ended to the start
  // of the next: the worker's round of its event loop, last measured.
  std::chrono::nanoseconds roundTrip_{0};
  std::chrono::nanoseconds lastTurnEnd_{0};
  bool endedByYield_ = false;
  bool turnRequested_ = false;
  bool inTurn_ = false;
  bool endTurn_ = false;
};

}  // namespace https
