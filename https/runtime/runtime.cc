#include "https/runtime/runtime.h"

#include <sched.h>

#include <unistd.h>

#include <cassert>
#include <chrono>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>
#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <type_traits>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "https/runtime/fair_queue.h"
#include "https/runtime/runtime_asio.h"
#include "https/runtime/stack_pool.h"
#include "support/abnormal_exit.h"

namespace https {

// What the runtime knows of the task running on this thread.
struct TaskState {
  const TaskYield* yield;
  TaskGroup* group;  // the connection whose share of the worker it uses
  // Called once, just before the task next suspends (see onNextSuspension).
  void (*beforeSuspend)(void*) = nullptr;
  void* beforeSuspendArg = nullptr;
};

namespace {

constexpr size_t kStackSize = StackPool::kStackSize;
// How long a pooled stack stays unused before it is given back.
constexpr std::chrono::seconds kStackTrimPeriod(2);

thread_local StackPool stackPool;

void stackReturned();

class PooledStack {
 public:
  boost::context::stack_context allocate() {
    char* low = stackPool.take();
    boost::context::stack_context sc;
    sc.size = kStackSize;
    sc.sp = low + kStackSize;
    return sc;
  }

  void deallocate(boost::context::stack_context& sc) {
    stackPool.give(static_cast<char*>(sc.sp) - kStackSize);
    stackReturned();
  }
};

// One worker per processor this process may run on: the affinity mask, not
// the machine's count, so that a server pinned to four cores runs four loops.
size_t usableProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  size_t n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

struct Worker {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{
      context.get_executor()};
  // Resumptions and starts of tasks, in fair order between connections.
  FairQueue ready{&Worker::requestTurn, this};

  // Gives back the stacks of this worker's pool that stay unused; armed
  // while the pool holds more than it keeps.
  boost::asio::steady_timer stackTrim{context};
  bool stackTrimArmed = false;

  // Tasks started and not yet ended; written by this worker only, read by
  // any thread (for tests).
  std::atomic<size_t> liveTasks{0};
  void countTask(int change) {
    liveTasks.store(liveTasks.load(std::memory_order_relaxed) + static_cast<size_t>(change),
                    std::memory_order_relaxed);
  }

  static void requestTurn(void* self) {
    auto* w = static_cast<Worker*>(self);
    boost::asio::post(w->context, [w] { w->ready.runTurn(); });
  }
};

class Workers {
 public:
  Workers() {
    size_t n = usableProcessorCount();
    for (size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    for (size_t i = 0; i < n; ++i) {
      Worker* w = workers_[i].get();
      // The event loop's own descriptors (epoll, its wake-up event, the
      // timer descriptor) are made now, so that running out of file
      // descriptors later can never stop a worker.
      {
        boost::asio::steady_timer timer(w->context);
        boost::asio::ip::tcp::socket socket(w->context);
      }
      std::thread([w] {
        currentWorker = w;
        w->context.run();
      }).detach();
    }
  }

  size_t size() const { return workers_.size(); }
  Worker& at(size_t i) { return *workers_[i % workers_.size()]; }

  static thread_local Worker* currentWorker;

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};
thread_local Worker* Workers::currentWorker = nullptr;

// The workers run until the process ends and are never destroyed, so that
// tasks still running at exit never meet a destroyed event loop.
Workers& workers() {
  static Workers* all = new Workers();
  return *all;
}

thread_local TaskState* currentTask = nullptr;
// Counts the task resumptions on this thread (see taskTurn()).
thread_local uint64_t turnsStarted = 0;

// Starts a task of `group`, taking over one reference to it. The new
// coroutine runs at once, inside this call, until it first suspends; the
// caller stays the current task afterwards.
void startTask(boost::asio::io_context& context, TaskGroup* group, std::function<void()> body) {
  TaskState* caller = currentTask;
  boost::asio::spawn(
      context, std::allocator_arg, PooledStack(),
      [group, body = std::move(body)](TaskYield yield) {
        TaskState self{&yield, group};
        currentTask = &self;
        ++turnsStarted;
        Worker* worker = Workers::currentWorker;
        worker->countTask(+1);
        body();
        currentTask = nullptr;
        group->unref();
        worker->countTask(-1);
      },
      [](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          support::abnormalExit(std::string("task ended by exception: ") + e.what());
        } catch (...) {
          support::abnormalExit("task ended by exception");
        }
      });
  currentTask = caller;
}

// A task of the calling task's group waiting for its first turn.
struct PendingStart : ReadyItem {
  PendingStart(TaskGroup* g, std::function<void()> b) : group(g), body(std::move(b)) {
    run = [](ReadyItem* item) {
      auto* self = static_cast<PendingStart*>(item);
      startTask(Workers::currentWorker->context, self->group, std::move(self->body));
      delete self;
    };
  }
  TaskGroup* group;
  std::function<void()> body;
};

// The worker the calling thread runs, or null outside the workers.
Worker* thisWorker() { return Workers::currentWorker; }

void armStackTrim(Worker& w) {
  w.stackTrimArmed = true;
  w.stackTrim.expires_after(kStackTrimPeriod);
  w.stackTrim.async_wait([&w](const boost::system::error_code&) {
    stackPool.trim();
    w.stackTrimArmed = false;
    if (stackPool.holdsSurplus()) armStackTrim(w);
  });
}

void stackReturned() {
  Worker* w = thisWorker();
  if (w != nullptr && !w->stackTrimArmed && stackPool.holdsSurplus()) armStackTrim(*w);
}

}  // namespace

size_t workerCount() { return workers().size(); }

bool inTask() { return currentTask != nullptr; }

boost::asio::io_context& workerContext(size_t index) { return workers().at(index).context; }

boost::asio::io_context& currentContext() {
  if (Workers::currentWorker == nullptr || currentTask == nullptr) {
    support::abnormalExit("runtime: task operation called outside a task");
  }
  return Workers::currentWorker->context;
}

Suspension::Suspension() : task_(currentTask) {
  if (task_ == nullptr) support::abnormalExit("runtime: task operation called outside a task");
  if (task_->beforeSuspend != nullptr) {
    void (*hook)(void*) = task_->beforeSuspend;
    task_->beforeSuspend = nullptr;
    hook(task_->beforeSuspendArg);
  }
}

Suspension::~Suspension() {
  currentTask = task_;
  ++turnsStarted;
}

uint64_t taskTurn() { return turnsStarted; }

const TaskYield& Suspension::yield() const { return *task_->yield; }

size_t pooledTaskStacks() { return stackPool.pooled(); }

size_t liveTaskCount() {
  Workers& all = workers();
  size_t count = 0;
  for (size_t i = 0; i < all.size(); ++i) count += all.at(i).liveTasks.load(std::memory_order_relaxed);
  return count;
}

void onNextSuspension(void (*hook)(void*), void* arg) {
  if (currentTask == nullptr) support::abnormalExit("runtime: task operation called outside a task");
  currentTask->beforeSuspend = hook;
  currentTask->beforeSuspendArg = arg;
}

void spawn(std::function<void()> body) { spawnIn(holdTaskGroup(), std::move(body)); }

TaskGroupHold& TaskGroupHold::operator=(TaskGroupHold&& other) noexcept {
  if (this != &other) {
    if (group_ != nullptr) group_->unref();
    group_ = other.group_;
    other.group_ = nullptr;
  }
  return *this;
}

TaskGroupHold::~TaskGroupHold() {
  if (group_ != nullptr) group_->unref();
}

TaskGroupHold holdTaskGroup() {
  currentContext();  // only from a task
  TaskGroup* group = currentTask->group;
  group->ref();
  return TaskGroupHold(group);
}

void spawnIn(TaskGroupHold hold, std::function<void()> body) {
  Worker* worker = thisWorker();
  if (worker == nullptr || hold.group_ == nullptr) {
    support::abnormalExit("runtime: spawnIn called off its worker or without a group");
  }
  TaskGroup* group = hold.group_;
  hold.group_ = nullptr;  // the pending start holds the reference now
  worker->ready.push(*group, *new PendingStart(group, std::move(body)));
}

void spawnOn(size_t worker, std::function<void()> body) {
  boost::asio::io_context& context = workerContext(worker);
  boost::asio::post(context, [&context, body = std::move(body)]() mutable {
    startTask(context, Workers::currentWorker->ready.createGroup(), std::move(body));
  });
}

void runTask(std::function<void()> body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  spawnOn(0, [&] {
    body();
    done.set_value();
  });
  finished.wait();
}

void sleepFor(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(currentContext(), duration);
  boost::system::error_code ignored;
  Suspension s;
  timer.async_wait(s.yield()[ignored]);
}

// The completion handler of a suspended task, kept in place until the task
// is resumed (a task's handler is small; no allocation per wait).
class ParkedResume {
 public:
  ParkedResume() = default;
  ParkedResume(const ParkedResume&) = delete;
  ParkedResume& operator=(const ParkedResume&) = delete;
  ~ParkedResume() {
    if (resume_ != nullptr) destroy_(storage_);
  }

  template <class Handler>
  void park(Handler&& handler) {
    assert(resume_ == nullptr && "a task parked while it is parked already");
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= sizeof(storage_) && alignof(H) <= alignof(std::max_align_t));
    new (storage_) H(std::forward<Handler>(handler));
    resume_ = [](void* p) {
      H h(std::move(*static_cast<H*>(p)));
      static_cast<H*>(p)->~H();
      std::move(h)();
    };
    destroy_ = [](void* p) { static_cast<H*>(p)->~H(); };
  }

  bool parked() const { return resume_ != nullptr; }

  // Resumes the task; the waiter that holds this may be gone afterwards.
  void resume() {
    assert(resume_ != nullptr && "a task resumed that is not parked");
    auto run = resume_;
    resume_ = nullptr;
    run(storage_);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[64];
  void (*resume_)(void*) = nullptr;
  void (*destroy_)(void*) = nullptr;
};

void yieldTask() {
  currentContext();  // only from a task
  Worker& worker = *thisWorker();
  TaskGroup& group = *currentTask->group;
  struct Yielded : ReadyItem {
    ParkedResume wake;
  } self;
  self.run = [](ReadyItem* item) { static_cast<Yielded*>(item)->wake.resume(); };
  Suspension s;
  boost::asio::async_initiate<const TaskYield&, void()>(
      [&](auto handler) {
        self.wake.park(std::move(handler));
        worker.ready.push(group, self);
        worker.ready.endTurn();
      },
      s.yield());
}

struct Event::Waiter : ReadyItem {
  // A timed wait sleeps on its timer, which set() cancels; an untimed wait
  // parks its completion handler, which set() queues on the worker's fair
  // queue. Untimed waits come once or twice per request, and arming and
  // cancelling a timer costs system calls on the timer descriptor each time.
  std::optional<boost::asio::steady_timer> timer;
  ParkedResume wake;
  Worker* worker = nullptr;     // the waiting task's worker
  TaskGroup* group = nullptr;   // and its group
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = true;  // in the event's list; set() unlinks when it wakes
};

Event::Event() = default;

// An event must outlive the tasks waiting on it.
Event::~Event() = default;

void Event::set() { wake(false); }

void Event::setFirst() { wake(true); }

void Event::wake(bool first) {
  set_ = true;
  // Every waiter is unlinked as its wake-up is posted, so a second set()
  // (or reset() and set()) before the task has run posts nothing twice.
  Waiter* w = waiters_;
  waiters_ = nullptr;
  while (w != nullptr) {
    Waiter* next = w->next;
    w->prev = w->next = nullptr;
    w->linked = false;
    if (w->timer) {
      w->timer->cancel();
    } else if (w->wake.parked()) {
      auto queue = [w, first] {
        if (first) {
          w->worker->ready.pushFront(*w->group, *w);
        } else {
          w->worker->ready.push(*w->group, *w);
        }
      };
      if (w->worker == thisWorker()) {
        queue();
      } else {
        boost::asio::post(w->worker->context, queue);
      }
    }
    w = next;
  }
}

void Event::reset() { set_ = false; }

void Event::wait() { waitFor(std::chrono::nanoseconds::max()); }

bool Event::waitFor(std::chrono::nanoseconds timeout) {
  if (set_) return true;
  Waiter self;
  self.next = waiters_;
  if (waiters_ != nullptr) waiters_->prev = &self;
  waiters_ = &self;
  {
    Suspension s;
    if (timeout == std::chrono::nanoseconds::max()) {
      currentContext();  // only from a task
      self.worker = thisWorker();
      self.group = currentTask->group;
      self.run = [](ReadyItem* item) { static_cast<Waiter*>(item)->wake.resume(); };
      boost::asio::async_initiate<const TaskYield&, void()>(
          [&self](auto handler) { self.wake.park(std::move(handler)); }, s.yield());
    } else {
      self.timer.emplace(currentContext(), timeout);
      boost::system::error_code ignored;
      self.timer->async_wait(s.yield()[ignored]);
    }
  }
  if (self.linked) {  // woken by its timer, not by set()
    if (self.prev != nullptr) self.prev->next = self.next;
    if (self.next != nullptr) self.next->prev = self.prev;
    if (waiters_ == &self) waiters_ = self.next;
  }
  return set_;
}

}  // namespace https
