#include "https/runtime/memory_return.h"

#include <malloc.h>

#include <cstdint>
#include <thread>

namespace https {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MemoryReturn& MemoryReturn::process() {
  static MemoryReturn* instance = new MemoryReturn();  // lives as long as its thread
  return *instance;
}

void MemoryReturn::opened(int open) {
  open_.store(open, std::memory_order_relaxed);
  int peak = peak_.load(std::memory_order_relaxed);
  while (open > peak && !peak_.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {}
}

void MemoryReturn::closed(int open) {
  open_.store(open, std::memory_order_relaxed);
  if (open < tailLevel_.load(std::memory_order_relaxed)) {
    tailLevel_.store(open, std::memory_order_relaxed);
    lastTailClose_.store(nowNanos(), std::memory_order_relaxed);
    if (!tailPending_.exchange(true, std::memory_order_relaxed)) wakeTrimThread();
  }
  int peak = peak_.load(std::memory_order_relaxed);
  if (!burstEnded(peak, open)) return;
  // The next burst is measured from here; only one closing connection wins.
  if (!peak_.compare_exchange_strong(peak, open, std::memory_order_relaxed)) return;
  requests_.fetch_add(1, std::memory_order_relaxed);
  trimRequested_.store(true, std::memory_order_relaxed);
  wakeTrimThread();
}

void MemoryReturn::wakeTrimThread() {
  if (!threadStarted_.exchange(true)) std::thread([this] { trimLoop(); }).detach();
  // Under the lock, so that the thread cannot miss it between its look at
  // the flags and its wait.
  { std::lock_guard<std::mutex> hold(wakeLock_); }
  wake_.notify_one();
}

void MemoryReturn::trimLoop() {
  std::unique_lock<std::mutex> hold(wakeLock_);
  const auto burstEnd = [this] { return trimRequested_.load(std::memory_order_relaxed); };
  const auto anything = [this] {
    return trimRequested_.load(std::memory_order_relaxed) || tailPending_.load(std::memory_order_relaxed);
  };
  const auto trim = [&] {
    // Closes from here on, below the count now open, are the tail.
    tailPending_.store(false, std::memory_order_relaxed);
    tailLevel_.store(open_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    hold.unlock();
    // Walks every arena under its lock: here, off the workers' paths.
    ::malloc_trim(0);
    trims_.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(kMinimumInterval);
    hold.lock();
  };
  while (true) {
    wake_.wait(hold, anything);
    if (burstEnd()) {
      trimRequested_.store(false, std::memory_order_relaxed);
      trim();
      continue;
    }
    // A tail is closing: its trim waits until none of it has closed for the
    // settle delay, so that one trim gives back what all of it freed.
    while (!burstEnd()) {
      const auto quiet = std::chrono::nanoseconds(nowNanos() - lastTailClose_.load(std::memory_order_relaxed));
      if (quiet >= kSettleDelay) {
        trim();
        break;
      }
      wake_.wait_for(hold, kSettleDelay - quiet, burstEnd);
    }
  }
}

}  // namespace https
