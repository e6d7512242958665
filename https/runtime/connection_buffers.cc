#include "https/runtime/connection_buffers.h"

#include <vector>

namespace https {
namespace {

constexpr size_t kMaxPooled = 256;
constexpr size_t kMaxPooledCapacity = 4 * kConnectionBufferSize;

thread_local std::vector<std::string> pool;  // buffers keep their size

// A pooled buffer as it was given back (its size kept), or a new one.
std::string takePooled() {
  if (!pool.empty()) {
    std::string buffer = std::move(pool.back());
    pool.pop_back();
    return buffer;
  }
  std::string buffer;
  buffer.reserve(kConnectionBufferSize);
  return buffer;
}

}  // namespace

std::string takeConnectionBuffer() {
  std::string buffer = takePooled();
  buffer.clear();
  return buffer;
}

std::string takeSizedConnectionBuffer() {
  std::string buffer = takePooled();
  buffer.resize(kConnectionBufferSize);
  return buffer;
}

void returnConnectionBuffer(std::string&& buffer) {
  if (buffer.capacity() < kConnectionBufferSize || buffer.capacity() > kMaxPooledCapacity ||
      pool.size() >= kMaxPooled) {
    std::string().swap(buffer);
    return;
  }
  pool.push_back(std::move(buffer));
}

}  // namespace https
