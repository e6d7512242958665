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
  int peak = peak_.load(std::memory_order_relaxed);
  while (open > peak && !peak_.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {}
}

void MemoryReturn::closed(int open) {
  if (settling_.load(std::memory_order_relaxed)) lastClose_.store(nowNanos(), std::memory_order_relaxed);
  int peak = peak_.load(std::memory_order_relaxed);
  if (!burstEnded(peak, open)) return;
  // The next burst is measured from here; only one closing connection wins.
  if (!peak_.compare_exchange_strong(peak, open, std::memory_order_relaxed)) return;
  requests_.fetch_add(1, std::memory_order_relaxed);
  requestTrim();
}

void MemoryReturn::requestTrim() {
  if (!threadStarted_.exchange(true)) std::thread([this] { trimLoop(); }).detach();
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    trimRequested_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

void MemoryReturn::trimLoop() {
  std::unique_lock<std::mutex> hold(wakeLock_);
  const auto requested = [this] { return trimRequested_.load(std::memory_order_relaxed); };
  const auto trim = [&] {
    hold.unlock();
    // Walks every arena under its lock: here, off the workers' paths.
    ::malloc_trim(0);
    trims_.fetch_add(1, std::memory_order_relaxed);
    hold.lock();
  };
  while (true) {
    wake_.wait(hold, requested);
    trimRequested_.store(false, std::memory_order_relaxed);
    lastClose_.store(nowNanos(), std::memory_order_relaxed);
    settling_.store(true, std::memory_order_relaxed);
    trim();
    hold.unlock();
    std::this_thread::sleep_for(kMinimumInterval);
    hold.lock();
    // Connections of the burst still open at the trim free their memory as
    // they close, however long that takes; once none has closed for the
    // settle delay, that goes back too.
    while (!requested()) {
      const auto quiet = std::chrono::nanoseconds(nowNanos() - lastClose_.load(std::memory_order_relaxed));
      if (quiet >= kSettleDelay) {
        settling_.store(false, std::memory_order_relaxed);
        trim();
        break;
      }
      wake_.wait_for(hold, kSettleDelay - quiet, requested);
    }
  }
}

}  // namespace https
