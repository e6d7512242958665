/*
 * Gives the two sources of a body one behaviour. A non-negative `fd_` selects the descriptor,
 * whose offset the kernel keeps; otherwise `bytes_` is read at `position_`. The file route sniffs
 * the head first, then seeks and copies, and each copy moves the position on for the next.
 */
#include "https/files/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "https/files/cancellable_steps.h"
#include "https/files/file_copy.h"

namespace https {

bool FileBody::readHead(char* out, size_t size, size_t& got) {
  got = 0;
  if (fd_ < 0) {
    got = std::min(size, bytes_.size());
    std::memcpy(out, bytes_.data(), got);
    return true;
  }
  while (got < size) {
    const ssize_t n = ::read(fd_, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error, ends the bytes to judge
    got += static_cast<size_t>(n);
  }
  // Without this rewind a following copy would start after the sniffed bytes.
  return ::lseek(fd_, 0, SEEK_SET) == 0;
}

bool FileBody::seek(int64_t offset) {
  if (fd_ >= 0) return ::lseek(fd_, offset, SEEK_SET) >= 0;
  if (offset < 0) {
    errno = EINVAL;
    return false;
  }
  // An offset past the end is accepted, as lseek does; copy() then finds nothing to take.
  position_ = offset;
  return true;
}

support::Status FileBody::copy(int64_t length, ResponseWriter& w, const CancelSignal* cancel) {
  if (fd_ >= 0) return copyFileBytes(fd_, length, w, cancel);
  if (length <= 0) return {};
  if (cancel != nullptr && cancel->cancelled) return requestCancelled();
  // With 10 bytes, position 8 and length 5, two bytes are written before the end-of-input error.
  const auto start = static_cast<size_t>(std::min<int64_t>(position_, static_cast<int64_t>(bytes_.size())));
  const size_t available = bytes_.size() - start;
  const size_t take = std::min<size_t>(available, static_cast<size_t>(length));
  position_ += static_cast<int64_t>(take);
  if (take > 0) {
    const std::string_view bytes = bytes_.substr(start, take);
    auto written = owner_ ? w.writeShared(bytes, owner_) : w.write(bytes);
    if (!written.ok()) return written.error();
  }
  if (take < static_cast<size_t>(length)) {
    return support::Error("unexpected end of file", support::ErrorCode::kEndOfInput);
  }
  return {};
}

}  // namespace https
