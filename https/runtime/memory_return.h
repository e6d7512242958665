// Gives the allocator's free memory back to the system when a burst of
// connections ends. The allocator keeps what a burst freed (buffers, heads,
// frames of thousands of connections) for reuse, so resident memory would
// stay near the burst's peak after its clients have gone.
//
// When the open connection count falls to a quarter of its peak (and by at
// least kMinimumDrop), a background thread trims the allocator's free memory,
// at most once per kMinimumInterval; the workers only note counts. The tail
// of a burst (its last connections, and what they free after the trim) is
// given back by one more trim once no connection of the tail has closed for
// kSettleDelay. A connection closing while fewer are open than at the last
// trim belongs to the tail, however late it comes (a hoarder dropped after
// its timeout, a slow client's last response); under steady traffic the
// count stays above that level, so no trims follow.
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
  void wakeTrimThread();
  void trimLoop();

  std::atomic<int> peak_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> trims_{0};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::atomic<bool> trimRequested_{false};
  std::atomic<int> open_{0};
  // The fewest connections open since the last trim (none before the first
  // burst's trim); a close below it is part of a burst's tail. When the last
  // such close came (steady clock, in nanoseconds), and whether one came
  // since the last trim.
  std::atomic<int> tailLevel_{-1};
  std::atomic<int64_t> lastTailClose_{0};
  std::atomic<bool> tailPending_{false};
  std::atomic<bool> threadStarted_{false};
};

}  // namespace https
