#include "https/files/file_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "https/files/cancellable_steps.h"
#include "support/os_error.h"

namespace https {
namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;
constexpr size_t kPooledBuffersPerThread = 16;

// Copy buffers are kept per thread between requests. A buffer belongs to one
// request while it is taken, so tasks that interleave on a thread never share
// one.
class CopyBuffer {
 public:
  CopyBuffer() {
    auto& pool = freeBuffers();
    if (pool.empty()) {
      buf_ = std::make_unique<char[]>(kCopyBufferSize);
    } else {
      buf_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~CopyBuffer() {
    auto& pool = freeBuffers();
    if (pool.size() < kPooledBuffersPerThread) pool.push_back(std::move(buf_));
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  char* data() { return buf_.get(); }

 private:
  static std::vector<std::unique_ptr<char[]>>& freeBuffers() {
    thread_local std::vector<std::unique_ptr<char[]>> pool;
    return pool;
  }

  std::unique_ptr<char[]> buf_;
};

}  // namespace

support::Status copyFileBytes(int fd, int64_t length, ResponseWriter& w, const CancelSignal* cancel) {
  if (length <= 0) return {};
  CopyBuffer buffer;
  CancellableSteps steps(cancel);  // a client that reads fast never makes a write wait
  while (length > 0) {
    if (!steps.next()) return requestCancelled();
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, kCopyBufferSize));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Error("read: " + support::osErrorText(errno), support::ErrorCode::kOs);
    }
    if (n == 0) return support::Error("unexpected end of file", support::ErrorCode::kEndOfInput);
    auto written = w.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!written.ok()) return written.error();
    length -= n;
  }
  return {};
}

}  // namespace https
