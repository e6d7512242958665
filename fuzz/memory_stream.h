// A Stream over bytes in memory that hands them out in pieces of chosen
// sizes, so that a parser meets every way its input can be cut.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "https/runtime/stream.h"

namespace fuzz {

class MemoryStream final : public https::Stream {
 public:
  // `pieceSizes` is cycled through for the sizes of successive reads (a 0
  // counts as 1).
  MemoryStream(std::string bytes, std::string pieceSizes)
      : bytes_(std::move(bytes)), pieces_(std::move(pieceSizes)) {}

  support::Result<size_t> read(char* buf, size_t len) override {
    if (pos_ == bytes_.size() || len == 0) return size_t{0};
    size_t piece = pieces_.empty() ? len : static_cast<unsigned char>(pieces_[next_++ % pieces_.size()]);
    size_t n = std::min({len, std::max<size_t>(piece, 1), bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  support::Status write(std::string_view) override { return {}; }
  void closeWrite() override {}
  void close() override {}

  // The bytes not read yet.
  std::string_view unread() const { return std::string_view(bytes_).substr(pos_); }

 private:
  std::string bytes_;
  std::string pieces_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

}  // namespace fuzz
