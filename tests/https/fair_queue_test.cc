// The order in which a worker runs ready work of several task groups, with a
// clock that advances only by the cost each piece of work declares.
#include "https/runtime/fair_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace https {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

nanoseconds fakeNow{0};
nanoseconds fakeClock() { return fakeNow; }

// A stand-in for a task: runs `runs` times, `cost` each, and queues itself
// again after each run but the last (as a task that yields). After its
// `wakeAfter`-th run it queues `wakes` (a task it wakes or spawns).
struct Work : ReadyItem {
  char name;
  microseconds cost;
  int runs;
  FairQueue* queue;
  TaskGroup* group;
  std::string* trace;
  int wakeAfter = -1;
  Work* wakes = nullptr;
  bool wakesFirst = false;  // queues `wakes` ahead of its group's ready work
  bool yields = false;  // asks for the event loop's other work before it goes on
  int done = 0;

  Work(char n, microseconds c, int r, FairQueue& q, TaskGroup& g, std::string& t)
      : name(n), cost(c), runs(r), queue(&q), group(&g), trace(&t) {
    run = [](ReadyItem* item) {
      auto* self = static_cast<Work*>(item);
      *self->trace += self->name;
      fakeNow += self->cost;
      ++self->done;
      if (self->done == self->wakeAfter) {
        if (self->wakesFirst) {
          self->queue->pushFront(*self->wakes->group, *self->wakes);
        } else {
          self->queue->push(*self->wakes->group, *self->wakes);
        }
      }
      if (self->done < self->runs) self->queue->push(*self->group, *self);
      if (self->yields) self->queue->endTurn();
    };
  }
};

struct Loop {
  int requested = 0;
  microseconds between{0};  // the event loop's own work before each turn
  static void request(void* self) { ++static_cast<Loop*>(self)->requested; }
  // Runs turns as the event loop would, until no turn is asked for.
  int runAll(FairQueue& queue) {
    int turns = 0;
    while (requested > 0) {
      --requested;
      fakeNow += between;
      queue.runTurn();
      ++turns;
      EXPECT_LE(requested, 1) << "a second turn asked for while one is pending";
    }
    return turns;
  }
};

struct GroupSpec {
  char name;
  int tasks;
  int runsEach;
  microseconds cost;
};

struct Case {
  const char* what;
  std::vector<GroupSpec> groups;  // queued in this order, every task at once
  std::string order;
};

TEST(FairQueue, RotatesBetweenGroupsFirstAndTheLeastServedRunsNext) {
  const Case cases[] = {
      {"one connection's ten tasks do not keep another's one waiting",
       {{'a', 10, 1, microseconds(100)}, {'b', 1, 1, microseconds(100)}},
       "abaaaaaaaaa"},
      {"tasks of one group keep their order",
       {{'a', 3, 2, microseconds(10)}},
       "aaaaaa"},
      {"a cheap group runs again before a costly one's next slice",
       {{'a', 1, 3, microseconds(2000)}, {'b', 1, 3, microseconds(10)}},
       "abbbaa"},
      {"equal shares alternate",
       {{'a', 2, 2, microseconds(300)}, {'b', 1, 4, microseconds(300)}, {'c', 1, 2, microseconds(300)}},
       "abcabcabab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeNow = nanoseconds(0);
    Loop loop;
    FairQueue queue(&Loop::request, &loop, fakeClock);
    std::string trace;
    std::vector<TaskGroup*> groups;
    std::deque<Work> work;
    for (const GroupSpec& g : c.groups) {
      groups.push_back(queue.createGroup());
      for (int t = 0; t < g.tasks; ++t) {
        work.emplace_back(g.name, g.cost, g.runsEach, queue, *groups.back(), trace);
        queue.push(*groups.back(), work.back());
      }
    }
    loop.runAll(queue);
    EXPECT_EQ(trace, c.order);
    EXPECT_TRUE(queue.empty());
    for (TaskGroup* g : groups) g->unref();
  }
}

// A group that comes back after a wait starts level with the groups running
// now: it does not get the time it was idle as credit, and catches up by
// alternating instead of running five times in a row.
TEST(FairQueue, IdleTimeIsNoCredit) {
  fakeNow = nanoseconds(0);
  Loop loop;
  FairQueue queue(&Loop::request, &loop, fakeClock);
  std::string trace;
  TaskGroup* a = queue.createGroup();
  TaskGroup* b = queue.createGroup();
  Work late('b', microseconds(1000), 5, queue, *b, trace);
  Work busy('a', microseconds(1000), 10, queue, *a, trace);
  busy.wakeAfter = 5;
  busy.wakes = &late;
  queue.push(*a, busy);
  loop.runAll(queue);
  EXPECT_EQ(trace, "aaaaa" + std::string("bababababa"));
  a->unref();
  b->unref();
}

// Work queued at the front of its group (a task woken by its connection's
// input) runs before the group's other ready work; queued at the back it
// waits for all of it. Either way the other groups keep their share.
TEST(FairQueue, WorkQueuedFirstRunsAheadOfItsGroup) {
  const struct {
    bool first;
    std::string order;
  } cases[] = {
      {false, "axbcxabcxRabc"},
      {true, "axbcxaRbcxabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first ? "first" : "behind");
    fakeNow = nanoseconds(0);
    Loop loop;
    FairQueue queue(&Loop::request, &loop, fakeClock);
    std::string trace;
    TaskGroup* g = queue.createGroup();
    TaskGroup* other = queue.createGroup();
    std::deque<Work> work;
    Work reader('R', microseconds(10), 1, queue, *g, trace);
    for (char name : {'a', 'b', 'c'}) work.emplace_back(name, microseconds(100), 3, queue, *g, trace);
    work.front().wakeAfter = 2;
    work.front().wakes = &reader;
    work.front().wakesFirst = c.first;
    Work x('x', microseconds(300), 3, queue, *other, trace);
    queue.push(*g, work[0]);
    queue.push(*other, x);
    queue.push(*g, work[1]);
    queue.push(*g, work[2]);
    loop.runAll(queue);
    EXPECT_EQ(trace, c.order);
    g->unref();
    other->unref();
  }
}

#ifndef NDEBUG
// Ready work is queued in one place at a time: a task queued twice would be
// resumed twice and run on a stack that it has already left.
TEST(FairQueueDeathTest, WorkQueuedTwiceIsCaught) {
  const struct {
    const char* what;
    bool secondFirst;
  } cases[] = {{"pushed twice", false}, {"pushed, then pushed to the front", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          Loop loop;
          FairQueue queue(&Loop::request, &loop, fakeClock);
          std::string trace;
          TaskGroup* g = queue.createGroup();
          Work w('w', microseconds(10), 1, queue, *g, trace);
          queue.push(*g, w);
          if (c.secondFirst) {
            queue.pushFront(*g, w);
          } else {
            queue.push(*g, w);
          }
        },
        "queued twice");
  }
}
#endif

// A connection's one task that goes first after each of its runs (it ran a
// little ahead), while new connections keep arriving one after another, each
// with one piece of work (a handshake): the busy connection still gets its
// share as long as they keep coming, not only when they stop.
TEST(FairQueue, NewGroupsArrivingWithoutEndDoNotStarveABusyOne) {
  fakeNow = nanoseconds(0);
  Loop loop;
  FairQueue queue(&Loop::request, &loop, fakeClock);
  std::string trace;
  struct Newcomer : ReadyItem {
    FairQueue* queue;
    TaskGroup* group;
    std::string* trace;
    std::deque<Newcomer>* all;
    int* left;
  };
  std::deque<Newcomer> newcomers;
  int left = 30;
  auto arrive = [&] {
    newcomers.push_back({});
    Newcomer& n = newcomers.back();
    n.queue = &queue;
    n.group = queue.createGroup();
    n.trace = &trace;
    n.all = &newcomers;
    n.left = &left;
    n.run = [](ReadyItem* item) {
      auto* n = static_cast<Newcomer*>(item);
      *n->trace += 'n';
      fakeNow += microseconds(1000);
      n->group->unref();  // its task ends; the next connection is accepted
      if (--*n->left > 0) {
        n->all->push_back(*n);
        Newcomer& next = n->all->back();
        next.group = next.queue->createGroup();
        next.queue->push(*next.group, next);
      }
    };
    queue.push(*n.group, n);
  };
  TaskGroup* busyGroup = queue.createGroup();
  Work busy('w', microseconds(1000), 100, queue, *busyGroup, trace);
  arrive();
  queue.push(*busyGroup, busy);
  loop.runAll(queue);
  const std::string whileArriving = trace.substr(0, trace.rfind('n') + 1);
  const auto served = std::count(whileArriving.begin(), whileArriving.end(), 'w');
  EXPECT_GE(served, 10) << trace;
  busyGroup->unref();
}

// A turn runs cheap work back to back up to its length, so that many quick
// wake-ups cost one event-loop round trip, but a yield ends it.
TEST(FairQueue, TurnsEndAfterTheirLengthOrAYield) {
  fakeNow = nanoseconds(0);
  Loop loop;
  FairQueue queue(&Loop::request, &loop, fakeClock);
  std::string trace;
  TaskGroup* g = queue.createGroup();
  std::deque<Work> work;
  const int kCheap = 2 * static_cast<int>(FairQueue::kTurn / microseconds(10));
  for (int i = 0; i < kCheap; ++i) {
    work.emplace_back('c', microseconds(10), 1, queue, *g, trace);
    queue.push(*g, work.back());
  }
  EXPECT_EQ(loop.runAll(queue), 2);
  EXPECT_EQ(trace.size(), static_cast<size_t>(kCheap));

  Work yielder('y', microseconds(10), 3, queue, *g, trace);
  yielder.yields = true;
  queue.push(*g, yielder);
  EXPECT_EQ(loop.runAll(queue), 3);
  g->unref();
}

// A task that yields after a moment's work makes the worker go round its
// event loop each time; its group pays for those rounds, so a group that
// works through its turns is not left with a sliver of the worker.
TEST(FairQueue, AGroupThatYieldsPaysForTheEventLoopsRounds) {
  fakeNow = nanoseconds(0);
  Loop loop;
  loop.between = microseconds(50);
  FairQueue queue(&Loop::request, &loop, fakeClock);
  std::string trace;
  TaskGroup* yielding = queue.createGroup();
  TaskGroup* working = queue.createGroup();
  Work y('y', microseconds(1), 40, queue, *yielding, trace);
  y.yields = true;
  Work w('w', microseconds(100), 1000, queue, *working, trace);
  queue.push(*yielding, y);
  queue.push(*working, w);
  loop.runAll(queue);
  // Each of y's runs costs the worker 51 us, each of w's 100 us: while y
  // runs 40 times, w runs about 20 times, not 4.
  const std::string whileYielding = trace.substr(0, trace.rfind('y') + 1);
  EXPECT_GE(std::count(whileYielding.begin(), whileYielding.end(), 'w'), 15) << trace;
  yielding->unref();
  working->unref();
}

}  // namespace
}  // namespace https
