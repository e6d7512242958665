// The task runtime: one worker thread per usable processor, each running its
// own event loop, and stackful tasks on small pooled stacks.
//
// A task is plain blocking-style code; the calls below (sleep, Event::wait,
// and the I/O of a Stream) suspend the calling task, never the worker thread.
// A task and everything it spawns with spawn() stay on one worker, so state
// shared only by the tasks of one connection needs no lock.
//
// They also form one task group, which shares its worker fairly with the
// other groups (a connection with many busy tasks gets no more than one with
// few; see fair_queue.h). spawnOn() starts a new group: one per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace https {

// Number of worker threads (one per processor in the affinity mask). Starts the workers on
// first use; the workers live for the rest of the process.
size_t workerCount();

// True when the caller runs inside a task.
bool inTask();

// Starts a new task on the worker of the calling task, in the caller's task
// group. Must be called from a task. The new task starts after the caller
// next suspends.
void spawn(std::function<void()> body);

// The calling task's group, held so that the group's work can go on after
// its last task has ended: a connection that waits for its client holds no
// task, and its next task joins the group again. Moves only; the hold ends
// with it or with spawnIn().
class TaskGroup;
class TaskGroupHold {
 public:
  TaskGroupHold() = default;
  TaskGroupHold(TaskGroupHold&& other) noexcept : group_(other.group_) { other.group_ = nullptr; }
  TaskGroupHold& operator=(TaskGroupHold&& other) noexcept;
  ~TaskGroupHold();
  explicit operator bool() const { return group_ != nullptr; }

 private:
  friend TaskGroupHold holdTaskGroup();
  friend void spawnIn(TaskGroupHold hold, std::function<void()> body);
  explicit TaskGroupHold(TaskGroup* group) : group_(group) {}
  TaskGroup* group_ = nullptr;
};

// Holds the calling task's group. Must be called from a task.
TaskGroupHold holdTaskGroup();

// Starts a new task in the held group; must be called on the group's
// worker, from a task or from the event loop. The hold passes to the task.
void spawnIn(TaskGroupHold hold, std::function<void()> body);

// Starts a new task on worker `worker` (taken modulo workerCount()), as the
// first task of a new group. Safe to call from any thread.
void spawnOn(size_t worker, std::function<void()> body);

// Runs `body` as a task on worker 0 and blocks the calling thread (which must
// not be a task) until it returns.
void runTask(std::function<void()> body);

// Suspends the calling task for `duration`.
void sleepFor(std::chrono::nanoseconds duration);

// Lets the other ready tasks of this worker run, then continues.
void yieldTask();

// A number that changes each time the calling thread starts or resumes a
// task: work done under one number ran in one piece, without suspending.
uint64_t taskTurn();

// Makes the calling task call hook(arg) once, just before it next suspends
// (any wait, sleep, yield or I/O that does not complete at once), while it is
// still running; the hook may spawn tasks. A later call replaces the hook;
// onNextSuspension(nullptr, nullptr) removes it. This lets a connection run
// short work directly on its own task and hand its own duties to a new task
// only when that work must wait.
void onNextSuspension(void (*hook)(void*), void* arg);

// The task stacks the calling worker keeps for reuse (for tests).
size_t pooledTaskStacks();

// The tasks of all workers that have started and not yet ended (for tests).
size_t liveTaskCount();

// A flag that tasks of one worker wait on. Not for use across workers: set(),
// reset() and the waits must all be called by tasks of the worker that
// created the event.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiting task.
  void set();
  // Like set(), but the woken tasks run ahead of the other ready tasks of
  // their group: for the tasks that read a connection's input and act on
  // it, since what they read (a reset, the end of the connection) may end
  // the work of the others.
  void setFirst();
  // Clears the flag; later waits suspend again.
  void reset();
  bool isSet() const { return set_; }

  // Suspends until the flag is set (returns at once if it already is).
  void wait();
  // Like wait(), but gives up after `timeout`; returns whether the flag is set.
  bool waitFor(std::chrono::nanoseconds timeout);

 private:
  struct Waiter;
  void wake(bool first);
  bool set_ = false;
  Waiter* waiters_ = nullptr;  // intrusive list of the suspended tasks
};

}  // namespace https
