// The framing of a multipart/byteranges answer: a fresh random boundary, the
// header of every part and the closing line, and the document's exact length
// worked out from the same framing before anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "https/files/byte_ranges.h"
#include "support/result.h"

namespace https {

// 60 lower-case hexadecimal digits from 30 bytes of the system's
// cryptographic random source.
support::Result<std::string> newMultipartBoundary();

class MultipartByteranges {
 public:
  // `ranges` must outlive this object.
  MultipartByteranges(std::string boundary, std::string_view partType, int64_t fileSize,
                      const std::vector<ByteRange>& ranges);

  // "multipart/byteranges; boundary=<boundary>".
  std::string contentType() const;

  // Boundary line and headers that come before the bytes of part `index`.
  void partHeader(size_t index, std::string& out) const;

  // The line after the last part.
  void closing(std::string& out) const;

  // Bytes of the whole document: framing plus the bytes of every range.
  int64_t length() const;

 private:
  std::string boundary_;
  std::string_view partType_;
  int64_t fileSize_;
  const std::vector<ByteRange>& ranges_;
};

}  // namespace https
