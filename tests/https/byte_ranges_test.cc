/*
 * Checks the steps that turn a Range header value into a partial answer. A value and a file size
 * are parsed into ByteRange pairs of start and length, or into an error whose code separates
 * malformed values from ranges that miss the file. Those pairs are then summed against the size,
 * written as Content-Range values, and framed as multipart/byteranges parts between boundary
 * lines.
 */
#include "https/files/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https/files/multipart_byteranges.h"

namespace https {
namespace {

struct RangeCase {
  std::string value;
  int64_t size;
  // Start and length, not first and last: "0-4" becomes {0, 5}, and "-3" of 10 bytes becomes {7,
  // 3}. Empty together with an empty error means that no range was asked for.
  std::vector<ByteRange> ranges;
  std::string error;  // "" when the value parses
};

// A range beyond the end is dropped while another one overlaps, so "10-,0-1" on 10 bytes leaves
// {0, 2}; it is an error only when none is left. A syntax error anywhere outweighs both, as in
// "0-1,10-,x".
TEST(ParseByteRanges, Table) {
  const RangeCase cases[] = {
      {"", 10, {}, ""},
      {"bytes=", 10, {}, ""},
      {"bytes=,, ,", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},
      {"bytes=7-", 10, {{7, 3}}, ""},
      {"bytes=5-100", 10, {{5, 5}}, ""},
      {"bytes=5-9223372036854775807", 10, {{5, 5}}, ""},
      // Kept in the order asked, neither sorted nor merged.
      {"bytes=6-9,0-4,0-4,3-7", 10, {{6, 4}, {0, 5}, {0, 5}, {3, 5}}, ""},
      {"bytes=10-,0-1", 10, {{0, 2}}, ""},
      {"bytes=\t1-2 , 4-4\t", 10, {{1, 2}, {4, 1}}, ""},
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=10-5", 10, {}, "invalid range: failed to overlap"},  // beyond the end before the last is read
      {"bytes=-0", 10, {}, "invalid range: failed to overlap"},
      {"bytes=-5", 0, {}, "invalid range: failed to overlap"},
      {"bytes=0-", 0, {}, "invalid range: failed to overlap"},
      {"bytes=-0,2-3", 10, {{2, 2}}, ""},
      {"bytes=5-3", 10, {}, "invalid range"},
      {"bytes=-", 10, {}, "invalid range"},
      {"bytes=--3", 10, {}, "invalid range"},
      {"bytes=-3-", 10, {}, "invalid range"},
      {"bytes=x-1", 10, {}, "invalid range"},
      {"bytes=1-x", 10, {}, "invalid range"},
      {"bytes=1", 10, {}, "invalid range"},
      {"bytes=1 2-3", 10, {}, "invalid range"},
      {"bytes=9223372036854775808-", 10, {}, "invalid range"},
      {"bytes=--9223372036854775808", 10, {}, "invalid range"},
      {"bytes=0-1,10-,x", 10, {}, "invalid range"},
      {"bytes 0-1", 10, {}, "invalid range"},
      {"BYTES=0-1", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
      {" bytes=0-1", 10, {}, "invalid range"},
  };
  for (const auto& c : cases) {
    const auto r = parseByteRanges(c.value, c.size);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a parsed result.
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().text();
      EXPECT_EQ(r.value(), c.ranges) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().text(), c.error) << c.value;
      // The file route tells the two apart by code.
      EXPECT_EQ(r.error().code(),
                c.error == kInvalidRange ? support::ErrorCode::kMalformed : support::ErrorCode::kOutOfRange)
          << c.value;
    }
  }
}

TEST(RangesExceedSize, SumAgainstSize) {
  EXPECT_FALSE(rangesExceedSize({}, 0));
  EXPECT_FALSE(rangesExceedSize({{0, 5}, {5, 5}}, 10));
  EXPECT_TRUE(rangesExceedSize({{0, 10}, {0, 1}}, 10));
  EXPECT_TRUE(rangesExceedSize({{0, 6}, {0, 5}}, 10));
  // Each length is 2^62 - 1. Two of them still fit in int64_t, at INT64_MAX - 1, but the third
  // does not, so a plain running sum would overflow before the comparison.
  const std::vector<ByteRange> huge(4, {0, INT64_MAX / 2});
  EXPECT_TRUE(rangesExceedSize(huge, INT64_MAX));  // no overflow on the way
}

TEST(ContentRangeValue, Form) {
  EXPECT_EQ(contentRangeValue({0, 5}, 10), "bytes 0-4/10");
  // The last position is inclusive: 7 + 3 - 1 = 9.
  EXPECT_EQ(contentRangeValue({7, 3}, 10), "bytes 7-9/10");
  EXPECT_EQ(contentRangeValue({0, 1}, 1), "bytes 0-0/1");
}

TEST(MultipartByteranges, LengthMatchesFraming) {
  const std::string boundary(60, 'b');
  for (const std::vector<ByteRange>& ranges :
       {std::vector<ByteRange>{{0, 5}, {6, 4}}, std::vector<ByteRange>{{0, 1}, {0, 1}, {9, 1}},
        std::vector<ByteRange>(1000, ByteRange{123456, 7890})}) {
    MultipartByteranges doc(boundary, "text/plain; charset=utf-8", 1234567, ranges);
    std::string produced, piece;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // partHeader replaces what piece held instead of appending to it, so each piece is added to
      // produced before the next call.
      doc.partHeader(i, piece);
      produced += piece;
      produced += std::string(static_cast<size_t>(ranges[i].length), 'x');
    }
    doc.closing(piece);
    produced += piece;
    // length() has to equal the framing plus the bodies to the byte, including the varying digit
    // counts in Content-Range; the filler matters only by its size.
    EXPECT_EQ(doc.length(), static_cast<int64_t>(produced.size()));
  }

  const std::vector<ByteRange> two = {{0, 2}, {5, 1}};
  MultipartByteranges doc(boundary, "image/png", 10, two);
  std::string header;
  doc.partHeader(0, header);
  EXPECT_EQ(header, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: image/png\r\n\r\n");
  doc.partHeader(1, header);
  // From the second part on, the delimiter starts with the CRLF that ends the previous part's
  // bytes; the first part has nothing before it and so goes without.
  EXPECT_EQ(header,
            "\r\n--" + boundary + "\r\nContent-Range: bytes 5-5/10\r\nContent-Type: image/png\r\n\r\n");
  doc.closing(header);
  EXPECT_EQ(header, "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(doc.contentType(), "multipart/byteranges; boundary=" + boundary);
}

TEST(MultipartBoundary, FreshHexDigits) {
  const auto a = newMultipartBoundary();
  const auto b = newMultipartBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), 60u);
  EXPECT_EQ(a.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 60 hex digits, 240 bits each, are practically never equal by chance.
  EXPECT_NE(a.value(), b.value());
}

}  // namespace
}  // namespace https
