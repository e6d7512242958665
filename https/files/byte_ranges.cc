/*
 * Turns the text of a byte range request into start and length pairs clamped to a file size, and
 * formats one such pair for an answer. Parsing walks the comma-separated elements once, spending
 * yield budget at each, and stops at the first malformed one. Elements that select nothing are
 * dropped and only remembered, so they become an error just when no usable range is left.
 */
#include "https/files/byte_ranges.h"

#include <charconv>

#include "https/runtime/cooperative_yield.h"
#include "support/ascii.h"
#include "support/number_text.h"

namespace https {
namespace {

// A decimal number with an optional sign that fits a signed 64-bit integer.
bool parsePosition(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Text left after the digits is refused, and so is a second sign, since an unsigned read accepts
  // none.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN
    // without signed overflow.
    out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

support::Error invalidRange() {
  return support::Error(std::string(kInvalidRange), support::ErrorCode::kMalformed);
}

}  // namespace

support::Result<std::vector<ByteRange>> parseByteRanges(std::string_view value, int64_t size) {
  std::vector<ByteRange> ranges;
  if (value.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return invalidRange();
  value.remove_prefix(kUnit.size());

  bool noOverlap = false;
  YieldBudget budget;  // the header may list a great many ranges
  while (true) {
    budget.spend();
    const size_t comma = value.find(',');
    const std::string_view element = support::trim(value.substr(0, comma), support::kBlanks);
    // Empty elements are skipped, so "bytes=0-1,,3-4" gives two ranges.
    if (!element.empty()) {
      const size_t dash = element.find('-');
      if (dash == std::string_view::npos) return invalidRange();
      const std::string_view first = support::trim(element.substr(0, dash), support::kBlanks);
      const std::string_view last = support::trim(element.substr(dash + 1), support::kBlanks);
      ByteRange range;
      if (first.empty()) {
        // A suffix: the last n bytes of the file.
        int64_t n = 0;
        if (!parsePosition(last, n) || n < 0) return invalidRange();
        // A suffix longer than the file means the whole file: 500 of 200 bytes gives start 0,
        // length 200. In an empty file it becomes length 0 and counts as not overlapping.
        if (n > size) n = size;
        range.start = size - n;
        range.length = n;
      } else {
        int64_t f = 0;
        if (!parsePosition(first, f) || f < 0) return invalidRange();
        if (f >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          range.start = f;
          range.length = size - f;
        } else {
          int64_t l = 0;
          if (!parsePosition(last, l) || l < f) return invalidRange();
          // With size 10, "8-99" ends at 9 and has length 2. Clamping first also keeps the + 1
          // below from overflowing.
          if (l >= size) l = size - 1;
          range.start = f;
          range.length = l - f + 1;
        }
      }
      if (range.length > 0) {
        ranges.push_back(range);
      } else {
        noOverlap = true;  // beyond the end, or a suffix of zero bytes
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // One usable range is enough: with size 10, "0-1,50-60" yields just the first.
  if (noOverlap && ranges.empty()) {
    return support::Error(std::string(kRangeFailedToOverlap), support::ErrorCode::kOutOfRange);
  }
  return ranges;
}

// Overlapping ranges count in full each time, and a sum equal to the size does not exceed it.
bool rangesExceedSize(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    if (r.length > size - sum) return true;  // no overflow: both sides stay within [0, size]
    sum += r.length;
  }
  return false;
}

std::string contentRangeValue(const ByteRange& range, int64_t size) {
  std::string out = "bytes ";
  support::appendDecimal(out, range.start);
  out += '-';
  // The last position is inclusive, so the length must be at least 1: start 8, length 2 prints
  // "8-9".
  support::appendDecimal(out, range.start + range.length - 1);
  out += '/';
  support::appendDecimal(out, size);
  return out;
}

}  // namespace https
