#include "https/http2/held_header_bytes.h"

#include <algorithm>
#include <atomic>

#include "https/runtime/machine_memory.h"

namespace https::http2 {
namespace {

std::atomic<size_t> held{0};

size_t bound() {
  static const size_t bytes = shareOfMachineMemory(64, 64 << 20);
  return bytes;
}

// Each worker takes bytes from the process-wide count in chunks and hands
// them out from its own reserve, so that requests do not all meet on one
// shared counter. A reserve (at most two chunks) counts as held.
constexpr size_t kChunk = 256 << 10;
thread_local size_t reserve = 0;

bool takeFromProcess(size_t n) {
  const size_t limit = bound();
  size_t now = held.load(std::memory_order_relaxed);
  do {
    if (n > limit - std::min(now, limit)) return false;
  } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

}  // namespace

bool takeProcessHeaderBytes(size_t n) {
  if (n <= reserve) {
    reserve -= n;
    return true;
  }
  const size_t missing = n - reserve;
  if (takeFromProcess(std::max(missing, kChunk))) {
    reserve += std::max(missing, kChunk) - n;
    return true;
  }
  if (!takeFromProcess(missing)) return false;
  reserve = 0;
  return true;
}

void giveBackProcessHeaderBytes(size_t n) {
  reserve += n;
  if (reserve > 2 * kChunk) {
    held.fetch_sub(reserve - kChunk, std::memory_order_relaxed);
    reserve = kChunk;
  }
}

size_t processHeaderBytesHeld() { return held.load(std::memory_order_relaxed); }

size_t processHeaderBytesRoom() { return bound() - std::min(bound(), held.load(std::memory_order_relaxed)); }

}  // namespace https::http2
