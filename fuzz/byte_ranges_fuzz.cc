// The Range header parser, against file sizes chosen by the input.
//
// The first byte picks the size: small sizes (0 to 63) for most inputs, and
// sizes near the signed 64-bit limit for the rest. Invariants:
// - a failure is one of the two range messages;
// - every parsed range lies within the file: start >= 0, length >= 1,
//   start + length <= size;
// - rangesExceedSize tells whether the lengths add up to more than the size;
// - the "Content-Range" form of each range reads back as that range;
// - writing the ranges back as "bytes=first-last,..." and parsing that gives
//   the same ranges.
#include <charconv>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "https/files/byte_ranges.h"

namespace {

int64_t sizeFor(uint8_t b) {
  if (b < 192) return b % 64;
  return INT64_MAX - (b - 192);
}

int64_t readNumber(std::string_view& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  FUZZ_CHECK(ec == std::errc());
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t fileSize = sizeFor(data[0]);
  const std::string_view value = fuzz::asText(data + 1, size - 1);

  auto parsed = https::parseByteRanges(value, fileSize);
  if (!parsed.ok()) {
    const std::string& e = parsed.error().text();
    FUZZ_CHECK_MSG(e == https::kInvalidRange || e == https::kRangeFailedToOverlap, e);
    return 0;
  }
  const std::vector<https::ByteRange>& ranges = parsed.value();
  if (value.empty()) FUZZ_CHECK(ranges.empty());

  __int128 total = 0;
  std::string again = "bytes=";
  for (const https::ByteRange& r : ranges) {
    FUZZ_CHECK(r.start >= 0 && r.length >= 1 && r.start <= fileSize - r.length);
    total += r.length;

    const std::string cr = https::contentRangeValue(r, fileSize);
    std::string_view rest = cr;
    FUZZ_CHECK_MSG(rest.starts_with("bytes "), cr);
    rest.remove_prefix(6);
    FUZZ_CHECK(readNumber(rest) == r.start);
    FUZZ_CHECK(rest.starts_with('-'));
    rest.remove_prefix(1);
    FUZZ_CHECK(readNumber(rest) == r.start + r.length - 1);
    FUZZ_CHECK(rest.starts_with('/'));
    rest.remove_prefix(1);
    FUZZ_CHECK(readNumber(rest) == fileSize && rest.empty());

    if (again.size() > 6) again += ',';
    again += std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1);
  }
  FUZZ_CHECK(https::rangesExceedSize(ranges, fileSize) == (total > fileSize));

  auto reparsed = https::parseByteRanges(again, fileSize);
  FUZZ_CHECK_MSG(reparsed.ok() && reparsed.value() == ranges, again);
  return 0;
}
