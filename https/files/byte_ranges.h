// Byte ranges of a "Range: bytes=..." request header, read against a file
// size, and the "bytes first-last/size" form of a range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace https {

struct ByteRange {
  int64_t start = 0;   // offset of the first byte
  int64_t length = 0;  // count of bytes, at least 1

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kRangeFailedToOverlap = "invalid range: failed to overlap";

// The ranges of `value` in the order asked, neither sorted nor merged. An
// empty value, or one with no element ("bytes="), gives no ranges. Errors:
// kInvalidRange (code kMalformed) for another unit or a malformed element, and
// kRangeFailedToOverlap (code kOutOfRange) when elements were given but none
// overlaps the file (an element that would select zero bytes counts as not
// overlapping).
support::Result<std::vector<ByteRange>> parseByteRanges(std::string_view value, int64_t size);

// True when the ranges together select more bytes than the file holds.
bool rangesExceedSize(const std::vector<ByteRange>& ranges, int64_t size);

// "bytes 0-4/10".
std::string contentRangeValue(const ByteRange& range, int64_t size);

}  // namespace https
