#include "https/http2/held_header_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace https::http2 {
namespace {

size_t boundFromMemory() {
  constexpr size_t kFloor = 64 << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kFloor;
  return std::max(kFloor, static_cast<size_t>(pages) / 64 * static_cast<size_t>(pageSize));
}

std::atomic<size_t> held{0};

}  // namespace

bool takeProcessHeaderBytes(size_t n) {
  static const size_t bound = boundFromMemory();
  size_t now = held.load(std::memory_order_relaxed);
  do {
    if (n > bound - std::min(now, bound)) return false;
  } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void giveBackProcessHeaderBytes(size_t n) { held.fetch_sub(n, std::memory_order_relaxed); }

size_t processHeaderBytesHeld() { return held.load(std::memory_order_relaxed); }

}  // namespace https::http2
