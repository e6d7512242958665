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

}  // namespace

bool takeProcessHeaderBytes(size_t n) {
  const size_t bound = https::http2::bound();
  size_t now = held.load(std::memory_order_relaxed);
  do {
    if (n > bound - std::min(now, bound)) return false;
  } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void giveBackProcessHeaderBytes(size_t n) { held.fetch_sub(n, std::memory_order_relaxed); }

size_t processHeaderBytesHeld() { return held.load(std::memory_order_relaxed); }

size_t processHeaderBytesRoom() { return bound() - std::min(bound(), held.load(std::memory_order_relaxed)); }

}  // namespace https::http2
