#include "https/runtime/connection_placement.h"

#include "https/runtime/memory_return.h"

namespace https {

ConnectionPlacement::ConnectionPlacement(size_t workers)
    : workers_(workers), open_(std::make_unique<std::atomic<int>[]>(workers)) {}

size_t ConnectionPlacement::place(size_t here) {
  // The counts are read without a lock: two workers placing at the same
  // moment may both pick the same least loaded worker, which the next
  // placements even out.
  size_t least = here;
  int leastOpen = openOn(here);
  for (size_t w = 0; w < workers_; ++w) {
    int open = openOn(w);
    if (open < leastOpen) {
      least = w;
      leastOpen = open;
    }
  }
  open_[least].fetch_add(1, std::memory_order_relaxed);
  MemoryReturn::process().opened(total_.fetch_add(1, std::memory_order_relaxed) + 1);
  return least;
}

void ConnectionPlacement::closed(size_t worker) {
  open_[worker].fetch_sub(1, std::memory_order_relaxed);
  MemoryReturn::process().closed(total_.fetch_sub(1, std::memory_order_relaxed) - 1);
}

}  // namespace https
