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
    clearMarks(low);
    return low;
  }
  leastPooled_ = 0;
  void* base = ::mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(base, kGuardSize, PROT_NONE);
  ++mapped_;
  char* low = static_cast<char*>(base) + kGuardSize;
  clearMarks(low);
  return low;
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

void StackPool::unmap(char* low) {
  clearMarks(low);
  ::munmap(low - kGuardSize, kStackSize + kGuardSize);
}

// The address sanitizer cannot follow the switches onto task stacks, so the
// frames of a stack's last task that never returned (its entry frames, and
// frames cut short by the switch that ended it) leave their red zones
// marked, and unmapping does not clear them. A stack handed out again, or a
// new one mapped where an old one was, would make the next task be reported
// for touching its own locals there. Without the sanitizer this is nothing.
void StackPool::clearMarks([[maybe_unused]] char* low) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(low, kStackSize);
#endif
}

}  // namespace https
