#include "https/runtime/stack_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace https {

StackPool::~StackPool() {
  for (char* low : free_) unmap(low);
}

char* StackPool::take() {
  if (!free_.empty()) {
    char* low = free_.back();
    free_.pop_back();
    leastPooled_ = std::min(leastPooled_, free_.size());
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer cannot follow the switches onto task stacks, so
    // frames that left a stack by unwinding (an exception, the end of a
    // task) can leave their red zones marked; the next task on this stack
    // would be reported for touching its own locals there.
    __asan_unpoison_memory_region(low, kStackSize);
#endif
    return low;
  }
  leastPooled_ = 0;
  void* base = ::mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(base, kGuardSize, PROT_NONE);
  ++mapped_;
  return static_cast<char*>(base) + kGuardSize;
}

void StackPool::give(char* low) {
  if (free_.size() >= kMaxPooled) {
    unmap(low);
    --mapped_;
    return;
  }
  free_.push_back(low);
}

size_t StackPool::trim() {
  const size_t surplus = free_.size() > kKept ? free_.size() - kKept : 0;
  const size_t unused = std::min(leastPooled_, surplus);
  for (size_t i = 0; i < unused; ++i) unmap(free_[i]);
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(unused));
  mapped_ -= unused;
  leastPooled_ = free_.size();
  return unused;
}

void StackPool::unmap(char* low) { ::munmap(low - kGuardSize, kStackSize + kGuardSize); }

}  // namespace https
