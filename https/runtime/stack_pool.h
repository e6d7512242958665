// The task stacks of one worker: mapped lazily (only touched pages cost
// memory) with a guard page below, and reused without a system call.
//
// The pool grows with demand, so a burst of thousands of streams in flight
// maps each stack once rather than once per request (a map and unmap per
// task takes the process's memory-map lock, which serialises the workers).
// Stacks that stay unused for a whole trim period are given back; the pool
// keeps at most kMaxPooled, and unmaps what comes back beyond that.
//
// Not thread-safe: each worker has its own.
#pragma once

#include <cstddef>
#include <vector>

namespace https {

class StackPool {
 public:
  static constexpr size_t kStackSize = 256 * 1024;
  static constexpr size_t kGuardSize = 4096;
  // Stacks kept however long they stay unused: a quiet worker's next requests
  // find them.
  static constexpr size_t kKept = 16;
  static constexpr size_t kMaxPooled = 4096;

  StackPool() = default;
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // The lowest usable address of a stack (kStackSize bytes above it), pooled
  // or newly mapped. Throws std::bad_alloc when the system has no room.
  char* take();
  // A stack from take() that is no longer used.
  void give(char* low);

  // Unmaps the pooled stacks that no take() needed since the last trim
  // (beyond kKept); returns how many. Called once per trim period.
  size_t trim();
  // Whether a later trim() may give something back.
  bool holdsSurplus() const { return free_.size() > kKept; }

  size_t pooled() const { return free_.size(); }
  size_t mapped() const { return mapped_; }

 private:
  static void unmap(char* low);
  static void clearMarks(char* low);

  // Most recently given last: take() reuses the warmest stack, trim() unmaps
  // from the front.
  std::vector<char*> free_;
  // The fewest stacks pooled at any moment since the last trim: that many
  // were not needed through the whole period.
  size_t leastPooled_ = 0;
  size_t mapped_ = 0;
};

}  // namespace https
