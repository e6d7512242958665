// The bytes of the file a response serves: read from its open descriptor, or
// taken from a copy in memory. The route seeks and copies through this one
// interface whichever it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "https/http/request.h"
#include "https/http/response_writer.h"
#include "support/result.h"

namespace https {

class FileBody {
 public:
  static FileBody fromDescriptor(int fd) { return FileBody(fd, {}, nullptr); }
  // Bytes in memory; with an `owner` that keeps them valid and unchanged,
  // they are written as shared bytes (ResponseWriter::writeShared).
  static FileBody fromMemory(std::string_view bytes, std::shared_ptr<const void> owner = nullptr) {
    return FileBody(-1, bytes, std::move(owner));
  }

  // Up to `size` bytes from the start, for sniffing; the position is put back
  // to the start afterwards. False when that seek fails.
  bool readHead(char* out, size_t size, size_t& got);

  // Moves to an absolute offset; false (with errno set) when that fails.
  bool seek(int64_t offset);

  // Copies `length` bytes from the current position to `w` (file_copy.h);
  // stops once `cancel` (may be null) is set.
  support::Status copy(int64_t length, ResponseWriter& w, const CancelSignal* cancel);

 private:
  FileBody(int fd, std::string_view bytes, std::shared_ptr<const void> owner)
      : fd_(fd), bytes_(bytes), owner_(std::move(owner)) {}

  int fd_;
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
  int64_t position_ = 0;  // in `bytes_`
};

}  // namespace https
