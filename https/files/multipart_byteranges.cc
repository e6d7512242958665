/*
 * Produces the text that surrounds the bytes of each range; the bytes themselves never pass
 * through here. A boundary is drawn first and moved into the object, which formats on demand and
 * keeps no position, so headers can be asked for in any order. The range list is referenced, so
 * changing it after length() would make the total disagree with the parts.
 */
#include "https/files/multipart_byteranges.h"

#include <sys/random.h>

#include <cerrno>

#include "https/runtime/cooperative_yield.h"
#include "support/os_error.h"

namespace https {

support::Result<std::string> newMultipartBoundary() {
  unsigned char random[30];
  size_t got = 0;
  while (got < sizeof random) {
    // A call may give fewer bytes than asked or be interrupted by a signal, so filling resumes at
    // offset `got`.
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::Error("random source: " + support::osErrorText(errno), support::ErrorCode::kOs);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * sizeof random);
  for (unsigned char b : random) {
    boundary += kHex[b >> 4];
    boundary += kHex[b & 0x0F];
  }
  return boundary;
}

// `partType` is kept as a view, so its text must outlive the object too.
MultipartByteranges::MultipartByteranges(std::string boundary, std::string_view partType, int64_t fileSize,
                                         const std::vector<ByteRange>& ranges)
    : boundary_(std::move(boundary)), partType_(partType), fileSize_(fileSize), ranges_(ranges) {}

std::string MultipartByteranges::contentType() const { return "multipart/byteranges; boundary=" + boundary_; }

void MultipartByteranges::partHeader(size_t index, std::string& out) const {
  out.clear();
  // This line break ends the preceding part's bytes; the first part has none before it.
  if (index > 0) out += "\r\n";
  out += "--";
  out += boundary_;
  out += "\r\nContent-Range: ";
  out += contentRangeValue(ranges_[index], fileSize_);
  out += "\r\nContent-Type: ";
  out += partType_;
  out += "\r\n\r\n";
}

void MultipartByteranges::closing(std::string& out) const {
  out.assign("\r\n--");
  out += boundary_;
  out += "--\r\n";
}

int64_t MultipartByteranges::length() const {
  std::string framing;
  int64_t total = 0;
  YieldBudget budget;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    budget.spend();
    partHeader(i, framing);
    // Ranges of 100 and 50 bytes give 150 plus both headers and the closing line.
    total += static_cast<int64_t>(framing.size()) + ranges_[i].length;
  }
  closing(framing);
  return total + static_cast<int64_t>(framing.size());
}

}  // namespace https
