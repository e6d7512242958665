// Gives the allocator's free memory back to the system when a burst of
// connections ends. The allocator keeps what a burst freed (buffers, heads,
// frames of thousands of connections) for reuse, so resident memory would
// stay near the burst's peak after its clients have gone.
//
// When the open connection count falls to a quarter of its peak (and by at
// least kMinimumDrop), a background thread trims the allocator's free memory,
// at most once per kMinimumInterval; the workers only note counts. The tail
// of a burst (its last connections, and what they free after the trim) is
// given back by one more trim once no connection has closed for
// kSettleDelay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace https {

class MemoryReturn {
 public:
  static constexpr int kMinimumDrop = 64;
  static constexpr std::chrono::seconds kMinimumInterval{1};
  static constexpr std::chrono::seconds kSettleDelay{2};

  // The process's one instance (never destroyed: its thread may be waiting
  // when the process exits).
  static MemoryReturn& process();

  // Called after a connection opened or closed, with the count now open.
  void opened(int open);
  void closed(int open);

  // Whether the drop from `peak` to `open` is the end of a burst.
  static bool burstEnded(int peak, int open) { return open <= peak / 4 && peak - open >= kMinimumDrop; }

  // Bursts seen to end, and trims done so far (for tests and benchmarks);
  // requests that come while a trim runs or within its interval make one.
  int requests() const { return requests_.load(std::memory_order_relaxed); }
  int trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  MemoryReturn() = default;
  void requestTrim();
  void trimLoop();

  std::atomic<int> peak_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> trims_{0};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::atomic<bool> trimRequested_{false};
  // After a burst's trim, until the one for its tail: when a connection last
  // closed (steady clock, in nanoseconds).
  std::atomic<bool> settling_{false};
  std::atomic<int64_t> lastClose_{0};
  std::atomic<bool> threadStarted_{false};
};

}  // namespace https
