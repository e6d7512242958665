/*
 * Lets deep calls run on one large stack per thread, so the caller's own stack stays small.
 * runOnWorkerStack starts a fiber on the thread-local mapping, which is created at first use and
 * then kept, and gets control back once the function returns. The inUse flag keeps a second fiber
 * off a stack that is occupied.
 */
#include "https/runtime/worker_stack.h"

#include <sys/mman.h>

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>
#include <boost/context/stack_context.hpp>
#include <new>

#include "https/runtime/runtime.h"

namespace https {
namespace {

constexpr size_t kWorkerStackSize = 512 * 1024;
constexpr size_t kGuardSize = 4096;

struct WorkerStack {
  void* base = nullptr;  // guard page included
  bool inUse = false;

  boost::context::stack_context context() {
    if (base == nullptr) {
      base = ::mmap(nullptr, kWorkerStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      ::mprotect(base, kGuardSize, PROT_NONE);
    }
    boost::context::stack_context sc;
    sc.size = kWorkerStackSize;
    // Stacks grow downward, so sp is the upper end: 4096 + 524288 = 528384 bytes above base, with
    // the guard page at the bottom.
    sc.sp = static_cast<char*>(base) + kGuardSize + kWorkerStackSize;
    return sc;
  }
};
thread_local WorkerStack workerStack;

// The stack outlives every run on it; a finished run frees nothing.
struct KeepStack {
  boost::context::stack_context allocate() { return workerStack.context(); }
  void deallocate(boost::context::stack_context&) noexcept {}
};

}  // namespace

void runOnWorkerStack(void (*fn)(void*), void* arg) {
  if (!inTask() || workerStack.inUse) {
    fn(arg);
    return;
  }
  boost::context::stack_context sc = workerStack.context();
  // A nested call sees this flag and runs in place; a new fiber would start at the top again and
  // overwrite live frames.
  workerStack.inUse = true;
  boost::context::fiber run(std::allocator_arg, boost::context::preallocated(sc.sp, sc.size, sc), KeepStack(),
                            [fn, arg](boost::context::fiber&& back) {
                              fn(arg);
                              return std::move(back);
                            });
  std::move(run).resume();
  workerStack.inUse = false;
}

}  // namespace https
