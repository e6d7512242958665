/*
 * Runs a callback on a freshly mapped stack and comes back to the old one with its result.
 * runOnSegment maps the memory, switches to segmentEntry, and unmaps once the callback has
 * returned. A SegmentCall on the old stack carries the callback in and the result out. While the
 * callback runs, limit_ describes the new segment, so low() works there too and segments can nest.
 */
#include "template/exec/stack_segments.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TMPL_ASAN 1
#endif

namespace tmpl {
namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// What the segment's entry needs; passed through makecontext as two ints.
struct SegmentCall {
  bool (*fn)(void*);
  void* arg;
  bool result;
  ucontext_t caller;
#ifdef TMPL_ASAN
  const void* callerStackBottom;
  std::size_t callerStackSize;
#endif
};

void segmentEntry(unsigned hi, unsigned lo) {
  auto* call = reinterpret_cast<SegmentCall*>((static_cast<std::uintptr_t>(hi) << 32) |
                                              static_cast<std::uintptr_t>(lo));
#ifdef TMPL_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &call->callerStackBottom, &call->callerStackSize);
#endif
  call->result = call->fn(call->arg);
#ifdef TMPL_ASAN
  // Leaving the segment for good: its fake stack may be dropped.
  __sanitizer_start_switch_fiber(nullptr, call->callerStackBottom, call->callerStackSize);
#endif
  // Returning resumes call->caller through uc_link.
}

}  // namespace

// Stacks grow downwards, so the limit is the address callerBytes below this constructor's frame.
StackBudget::StackBudget(std::size_t callerBytes)
    : limit_(static_cast<const char*>(__builtin_frame_address(0)) - callerBytes) {}

bool StackBudget::runOnSegment(bool (*fn)(void*), void* arg) {
  const std::size_t guard = pageSize();
  const std::size_t total = kSegmentBytes + guard;
  void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) {
    mapFailed_ = true;
    return false;
  }
  // The lowest page stays inaccessible: an overrun faults instead of
  // writing over whatever lies below.
  mprotect(mem, guard, PROT_NONE);
  char* base = static_cast<char*>(mem) + guard;

  // Lives in the suspended caller's frame, which stays valid until swapcontext returns here.
  SegmentCall call{fn,
                   arg,
                   false,
                   {}
#ifdef TMPL_ASAN
                   ,
                   nullptr,
                   0
#endif
  };
  ucontext_t segment;
  // makecontext only modifies a context that getcontext has filled in first.
  getcontext(&segment);
  segment.uc_stack.ss_sp = base;
  segment.uc_stack.ss_size = kSegmentBytes;
  segment.uc_link = &call.caller;
  auto bits = reinterpret_cast<std::uintptr_t>(&call);
  makecontext(&segment, reinterpret_cast<void (*)()>(segmentEntry), 2, static_cast<unsigned>(bits >> 32),
              static_cast<unsigned>(bits & 0xffffffffu));

  // The caller may itself be on a segment, so its limit is put back afterwards. With 1 MiB
  // segments and 64 KiB in reserve, low() turns true on the new one after 960 KiB.
  const char* savedLimit = limit_;
  limit_ = base + kReserveBytes;
#ifdef TMPL_ASAN
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, base, kSegmentBytes);
#endif
  swapcontext(&call.caller, &segment);
#ifdef TMPL_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  limit_ = savedLimit;
  munmap(mem, total);
  return call.result;
}

}  // namespace tmpl
