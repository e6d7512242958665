// Which worker serves a new connection. Every worker accepts; the one that
// accepted keeps the connection unless another serves fewer, so that a few
// long connections (downloads) end spread evenly (8 on 4 workers: 2 each)
// instead of piling up on whichever worker won the accepts, and no worker is
// left idle while another serves two. Safe to use from every worker at once.
// The open count also tells MemoryReturn when a burst of connections ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace https {

class ConnectionPlacement {
 public:
  explicit ConnectionPlacement(size_t workers);

  // The worker to serve a connection accepted on worker `here`; counts it
  // as open there until closed() is called with the same worker.
  size_t place(size_t here);
  void closed(size_t worker);

  int openOn(size_t worker) const { return open_[worker].load(std::memory_order_relaxed); }

 private:
  size_t workers_;
  std::unique_ptr<std::atomic<int>[]> open_;
  std::atomic<int> total_{0};  // open on all workers, for giving memory back after a burst
};

}  // namespace https
