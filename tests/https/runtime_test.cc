// The task runtime: tasks on workers, spawning on the same worker, sleeping,
// yielding and events.
#include "https/runtime/runtime.h"
#include "https/runtime/stack_pool.h"
#include "https/runtime/task_socket.h"
#include "https/runtime/wake_timer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace https {
namespace {

using namespace std::chrono_literals;

// One worker per processor the process may run on (its affinity mask), so
// that a server pinned to some cores runs that many event loops.
TEST(Runtime, OneWorkerPerUsableProcessor) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(workerCount(), static_cast<size_t>(CPU_COUNT(&set)));
  EXPECT_FALSE(inTask());
}

TEST(Runtime, SpawnedTasksShareTheWorkerAndInterleaveAtSuspensions) {
  std::string trace;
  std::thread::id outer, inner;
  runTask([&] {
    EXPECT_TRUE(inTask());
    outer = std::this_thread::get_id();
    Event done;
    spawn([&] {
      inner = std::this_thread::get_id();
      trace += "b1 ";
      yieldTask();
      trace += "b2 ";
      done.set();
    });
    trace += "a1 ";
    yieldTask();
    trace += "a2 ";
    done.wait();
    trace += "a3";
  });
  EXPECT_EQ(outer, inner);
  EXPECT_EQ(trace, "a1 b1 a2 b2 a3");
}

TEST(Runtime, EventWakesEveryWaiterAndTimesOut) {
  int woken = 0;
  bool timedOutResult = true;
  bool setResult = false;
  runTask([&] {
    Event e;
    Event allDone;
    int finished = 0;
    for (int i = 0; i < 3; ++i) {
      spawn([&] {
        e.wait();
        ++woken;
        if (++finished == 3) allDone.set();
      });
    }
    Event never;
    timedOutResult = never.waitFor(5ms);
    yieldTask();
    e.set();
    allDone.wait();
    setResult = e.waitFor(1h);  // already set: returns at once
    e.reset();
    EXPECT_FALSE(e.isSet());
  });
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(timedOutResult);
  EXPECT_TRUE(setResult);
}

// Signals that come in bursts before the woken task has run: each waiter is
// resumed once, and the event can be waited on again afterwards.
TEST(Runtime, EventBurstsWakeEachWaiterOnce) {
  enum class Burst { SetSet, SetResetSet, SetResetSetReset };
  struct Case {
    bool timedWait;
    bool fromOtherTask;
    Burst burst;
  };
  const Case cases[] = {
      {false, false, Burst::SetSet},    {false, false, Burst::SetResetSet},
      {true, false, Burst::SetSet},     {true, false, Burst::SetResetSet},
      {false, true, Burst::SetSet},     {false, true, Burst::SetResetSet},
      {true, true, Burst::SetResetSet}, {false, false, Burst::SetResetSetReset},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    int wakeups = 0;
    runTask([&] {
      Event e;
      Event waiterDone;
      for (int round = 0; round < 2; ++round) {
        waiterDone.reset();
        e.reset();
        spawn([&] {
          if (c.timedWait) {
            e.waitFor(1h);
          } else {
            e.wait();
          }
          ++wakeups;
          waiterDone.set();
        });
        yieldTask();  // the waiter parks
        auto burst = [&] {
          e.set();
          if (c.burst != Burst::SetSet) e.reset();
          e.set();
          if (c.burst == Burst::SetResetSetReset) e.reset();
        };
        if (c.fromOtherTask) {
          spawn(burst);
        } else {
          burst();
        }
        waiterDone.wait();
        yieldTask();  // any stray second wake-up would run here
      }
    });
    EXPECT_EQ(wakeups, 2);
  }
}

// The hook runs once, just before the task's first real suspension, while
// the task still runs; a wait that completes at once is no suspension, and a
// removed hook never runs.
TEST(Runtime, SuspensionHookRunsOnceBeforeTheFirstRealWait) {
  std::string trace;
  runTask([&] {
    Event ready;
    ready.set();
    onNextSuspension([](void* t) { *static_cast<std::string*>(t) += "hook "; }, &trace);
    ready.wait();  // already set: no suspension
    trace += "set ";
    spawn([&] { trace += "other "; });
    yieldTask();  // the hook, then the other task
    trace += "back ";
    yieldTask();  // no hook any more
    onNextSuspension([](void* t) { *static_cast<std::string*>(t) += "removed "; }, &trace);
    onNextSuspension(nullptr, nullptr);
    sleepFor(1ms);
    trace += "end";
  });
  EXPECT_EQ(trace, "set hook other back end");
}

// Tasks spawned by a task join its group; spawnOn() starts a new group. A
// worker rotates between groups before it rotates between one group's tasks,
// so one connection with ten ready tasks does not keep another's one waiting
// for all ten.
TEST(Runtime, WorkerRotatesBetweenTaskGroupsBeforeTheTasksOfOneGroup) {
  std::string trace;
  runTask([&] {
    Event done;
    int left = 11;
    auto step = [&](char name) {
      trace += name;
      yieldTask();
      trace += name;
      if (--left == 0) done.set();
    };
    // Both groups on this worker; their first tasks all become ready together.
    spawnOn(0, [&] {
      for (int i = 0; i < 10; ++i) spawn([&] { step('a'); });
    });
    spawnOn(0, [&] { spawn([&] { step('b'); }); });
    done.wait();
  });
  ASSERT_EQ(trace.size(), 22u);
  EXPECT_EQ(trace.find('b'), 1u) << trace;
}

// Three busy tasks of one group yield in turn while a fourth waits for the
// connection's input. The input comes during a's second slice, from an event
// set with setFirst() or from bytes arriving on the socket the fourth task
// reads: it runs right after a, before b and c get their next slices (bytes
// are seen when the event loop next polls, at most one slice later). A plain
// set() queues it behind them.
TEST(Runtime, InputWakesRunAheadOfTheBusyTasksOfTheirGroup) {
  enum class Input { set, setFirst, socketBytes };
  const struct {
    Input input;
    size_t earliest, latest;  // where 'R' may stand in "abca..bc..abc"
  } cases[] = {
      {Input::set, 6, 6},
      {Input::setFirst, 4, 4},
      {Input::socketBytes, 4, 5},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::string trace;
    runTask([&] {
      Event input;
      Event allDone;
      int finished = 0;
      auto finish = [&] {
        if (++finished == 4) allDone.set();
      };
      spawn([&] {
        if (c.input == Input::socketBytes) {
          TaskSocket socket(fds[0]);
          char buf[8];
          ASSERT_LT(socket.tryReceive(buf, sizeof buf), 0);  // drained
          socket.waitReadable();
        } else {
          input.wait();
        }
        trace += 'R';
        finish();
      });
      auto busy = [&](char name) {
        for (int i = 0; i < 3; ++i) {
          trace += name;
          if (name == 'a' && i == 1) {
            switch (c.input) {
              case Input::set: input.set(); break;
              case Input::setFirst: input.setFirst(); break;
              case Input::socketBytes: ASSERT_EQ(::write(fds[1], "x", 1), 1); break;
            }
          }
          yieldTask();
        }
        finish();
      };
      spawn([&] { busy('a'); });
      spawn([&] { busy('b'); });
      spawn([&] { busy('c'); });
      allDone.wait();
    });
    ::close(fds[1]);
    SCOPED_TRACE(trace);
    ASSERT_EQ(trace.size(), 10u);
    EXPECT_GE(trace.find('R'), c.earliest) << static_cast<int>(c.input);
    EXPECT_LE(trace.find('R'), c.latest) << static_cast<int>(c.input);
  }
}

TEST(Runtime, SleepingTasksDoNotBlockTheWorker) {
  std::vector<int> order;
  runTask([&] {
    Event done;
    int left = 2;
    spawn([&] {
      sleepFor(30ms);
      order.push_back(2);
      if (--left == 0) done.set();
    });
    spawn([&] {
      sleepFor(1ms);
      order.push_back(1);
      if (--left == 0) done.set();
    });
    done.wait();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Runtime, TasksRunOnEveryWorker) {
  std::atomic<int> ran{0};
  size_t n = workerCount();
  std::vector<std::thread::id> ids(n);
  for (size_t i = 0; i < n; ++i) {
    spawnOn(i, [&, i] {
      ids[i] = std::this_thread::get_id();
      ++ran;
    });
  }
  while (ran.load() < static_cast<int>(n)) std::this_thread::sleep_for(1ms);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), static_cast<long>(n));
}

TEST(Runtime, ManyTasksWithDeepishStacks) {
  // Each task uses a few KiB of stack; thousands of them must fit.
  std::atomic<int> finished{0};
  runTask([&] {
    Event release;
    Event allParked;
    int parked = 0;
    for (int i = 0; i < 5000; ++i) {
      spawn([&] {
        volatile char scratch[8192];
        scratch[0] = 1;
        scratch[sizeof scratch - 1] = scratch[0];
        if (++parked == 5000) allParked.set();
        release.wait();
        ++finished;
      });
    }
    allParked.wait();
    release.set();
    while (finished.load() < 5000) yieldTask();
  });
  EXPECT_EQ(finished.load(), 5000);
}

// A burst of tasks maps its stacks once and keeps them for the next burst;
// once they stay unused for a while, all but a few go back to the system.
TEST(Runtime, TheStacksOfABurstArePooledThenGivenBack) {
  constexpr int kTasks = 500;
  size_t afterBurst = 0, afterQuiet = 0;
  runTask([&] {
    Event release;
    int parked = 0, finished = 0;
    for (int i = 0; i < kTasks; ++i) {
      spawn([&] {
        ++parked;
        release.wait();
        ++finished;
      });
    }
    while (parked < kTasks) yieldTask();
    release.set();
    while (finished < kTasks) yieldTask();
    afterBurst = pooledTaskStacks();
    // Two trim periods must pass (the first still sees the burst); a bound
    // far above that, so that a loaded machine cannot fail the test.
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (pooledTaskStacks() > StackPool::kKept && std::chrono::steady_clock::now() < giveUp)
      sleepFor(100ms);
    afterQuiet = pooledTaskStacks();
  });
  EXPECT_GE(afterBurst, static_cast<size_t>(kTasks));
  EXPECT_EQ(afterQuiet, StackPool::kKept);
}


}  // namespace
}  // namespace https

namespace https {
namespace {

// A wake timer calls from the event loop, outside any task, once at its
// time; a cancelled or re-armed arming never calls, and a timer destroyed
// while armed never calls either.
TEST(WakeTimer, FiresOnceUnlessCancelledOrReplaced) {
  struct Fired {
    std::vector<std::string> calls;
    static void first(void* self) { static_cast<Fired*>(self)->note("first"); }
    static void second(void* self) { static_cast<Fired*>(self)->note("second"); }
    void note(const char* which) { calls.push_back(std::string(which) + (inTask() ? " in a task" : "")); }
  };
  Fired fired;
  bool armedAfterFiring = true;
  runTask([&] {
    const auto soon = [] { return std::chrono::steady_clock::now() + 5ms; };
    WakeTimer fires;
    fires.arm(soon(), &Fired::first, &fired);
    WakeTimer cancelled;
    cancelled.arm(soon(), &Fired::first, &fired);
    cancelled.cancel();
    WakeTimer replaced;
    replaced.arm(soon(), &Fired::first, &fired);
    replaced.arm(soon() + 5ms, &Fired::second, &fired);
    {
      WakeTimer destroyed;
      destroyed.arm(soon(), &Fired::first, &fired);
    }
    // A later timer of the same event loop: the earlier ones have come first.
    sleepFor(100ms);
    armedAfterFiring = fires.armed() || replaced.armed();
  });
  EXPECT_EQ(fired.calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(armedAfterFiring);
}

// Bytes and the end of the stream that arrive together: a short read of the
// bytes must not hide the end that follows them.
TEST(TaskSocket, EndArrivingWithTheLastBytesIsSeen) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::vector<ssize_t> reads;
  runTask([&] {
    TaskSocket socket(fds[0]);
    // Both arrive before the event loop looks, which reports them once.
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::shutdown(fds[1], SHUT_WR);
    sleepFor(20ms);
    char buf[64];
    for (int i = 0; i < 2; ++i) {
      ssize_t n;
      while ((n = socket.tryReceive(buf, sizeof buf)) < 0 && errno == EAGAIN) socket.waitReadable();
      reads.push_back(n);
    }
  });
  ::close(fds[1]);
  EXPECT_EQ(reads, (std::vector<ssize_t>{3, 0}));
}

// Readiness that comes while no task waits on the socket (its reader found
// it drained, then went on to wait for something else) is still seen by a
// later wait, and the hang-up notification sees bytes that came before it
// was asked for.
TEST(TaskSocket, ReadinessWhileNobodyWaitsIsNotLost) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::vector<ssize_t> reads;
  bool notified = false;
  runTask([&] {
    TaskSocket socket(fds[0]);
    char buf[64];
    ASSERT_LT(socket.tryReceive(buf, sizeof buf), 0);  // drained
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    sleepFor(20ms);  // the event loop sees the bytes while nobody waits
    socket.waitReadable();
    reads.push_back(socket.tryReceive(buf, sizeof buf));
    ASSERT_LT(socket.tryReceive(buf, sizeof buf), 0);  // drained again

    Event seen;
    ASSERT_EQ(::write(fds[1], "d", 1), 1);
    sleepFor(20ms);
    struct Context {
      bool* notified;
      Event* seen;
    } context{&notified, &seen};
    socket.notifyWhenReadable(
        [](void* c) {
          *static_cast<Context*>(c)->notified = true;
          static_cast<Context*>(c)->seen->set();
        },
        &context);
    seen.waitFor(5s);
    reads.push_back(socket.tryReceive(buf, sizeof buf));
  });
  ::close(fds[1]);
  EXPECT_EQ(reads, (std::vector<ssize_t>{3, 1}));
  EXPECT_TRUE(notified);
}

}  // namespace
}  // namespace https
