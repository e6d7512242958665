/*
 * Recycles string buffers through a last-in, first-out list that is thread-local and so needs no
 * lock.
 */
#include "https/runtime/connection_buffers.h"

#include <vector>

namespace https {
namespace {

constexpr size_t kMaxPooled = 256;
constexpr size_t kMaxPooledCapacity = 4 * kConnectionBufferSize;

thread_local std::vector<std::string> pool;

}  // namespace

std::string takeConnectionBuffer() {
  if (!pool.empty()) {
    std::string buffer = std::move(pool.back());
    pool.pop_back();
    return buffer;
  }
  std::string buffer;
  buffer.reserve(kConnectionBufferSize);
  return buffer;
}

void returnConnectionBuffer(std::string&& buffer) {
  // A string that was moved from or swapped may have lost its capacity; pooling it would break the
  // minimum that takeConnectionBuffer() promises.
  if (buffer.capacity() < kConnectionBufferSize || buffer.capacity() > kMaxPooledCapacity ||
      pool.size() >= kMaxPooled) {
    std::string().swap(buffer);
    return;
  }
  buffer.clear();
  pool.push_back(std::move(buffer));
}

}  // namespace https
