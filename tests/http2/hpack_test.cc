// HPACK through the library: hand-made blocks from the examples of RFC 7541,
// blocks that cannot be decoded, and the encoder's table following the
// client's table size.
#include "https/http2/hpack.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace https::http2 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Gathers the fields in the order the decoder reports them. The views are copied into strings, so
// the result does not depend on how long the decoder's buffers live.
struct Collect final : FieldSink {
  Fields fields;
  void onField(std::string_view n, std::string_view v) override { fields.emplace_back(n, v); }
};

// Two digits make one byte, and a single digit left at the end is dropped. Writing the bound as i
// + 1 < size keeps an empty string from wrapping below zero. std::stoi throws on text that does
// not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(HpackDecoder, RequestExamplesShareTheDynamicTable) {
  // RFC 7541 C.4: three requests with Huffman coding on one connection.
  HpackDecoder d;
  Collect first, second, third;
  ASSERT_TRUE(d.decode(unhex("828684418cf1e3c2e5f23a6ba0ab90f4ff"), true, first));
  // The byte be is index 62, the newest dynamic entry, which is the :authority that the first
  // block added. This block then adds cache-control, which pushes :authority to 63, the bf in the
  // third block. The three must be decoded in this order by one decoder.
  ASSERT_TRUE(d.decode(unhex("828684be5886a8eb10649cbf"), true, second));
  ASSERT_TRUE(d.decode(unhex("828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"), true, third));
  EXPECT_EQ(first.fields, (Fields{{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                                  {":authority", "www.example.com"}}));
  EXPECT_EQ(second.fields, (Fields{{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                                   {":authority", "www.example.com"}, {"cache-control", "no-cache"}}));
  EXPECT_EQ(third.fields, (Fields{{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"},
                                  {":authority", "www.example.com"}, {"custom-key", "custom-value"}}));
}

TEST(HpackDecoder, BlockSplitInsideAFieldDecodesAcrossFragments) {
  std::string block = unhex("828684418cf1e3c2e5f23a6ba0ab90f4ff");
  // The block has 17 bytes: three fields of one byte, then :authority. Cuts 1 to 3 fall between
  // fields and 4 to 16 inside the last one. Both parts are non-empty, and each cut gets a new
  // decoder so that no table entries carry over.
  for (size_t cut = 1; cut < block.size(); ++cut) {
    HpackDecoder d;
    Collect c;
    // The false says that more is to come, so an unfinished field at the end is not an error yet.
    ASSERT_TRUE(d.decode(std::string_view(block).substr(0, cut), false, c)) << cut;
    ASSERT_TRUE(d.decode(std::string_view(block).substr(cut), true, c)) << cut;
    EXPECT_EQ(c.fields.size(), 4u) << cut;
    EXPECT_EQ(c.fields.back().second, "www.example.com") << cut;
  }
}

class Undecodable : public ::testing::TestWithParam<std::string> {};

TEST_P(Undecodable, BlocksFail) {
  HpackDecoder d;
  Collect c;
  // The block is passed as final. Without that, a literal shorter than its length would just be
  // waiting for its next fragment.
  EXPECT_FALSE(d.decode(GetParam(), true, c));
}

// The static table ends at 61, so index 62 needs a dynamic entry that a new decoder does not have.
// The size update 3f e2 1f is 31 + 98 + 31 * 128 = 4097, one above the limit.
INSTANTIATE_TEST_SUITE_P(Table, Undecodable,
                         ::testing::Values(std::string("\x80", 1),       // index 0
                                           std::string("\xbe", 1),       // index 62, empty dynamic table
                                           std::string("\x41\x05" "ab", 4),  // literal shorter than its length
                                           std::string("\x3f\xe2\x1f", 3),   // table size 4097, above the 4096 allowed
                                           std::string("\x40\x81\xff", 3)));  // Huffman padding not all ones

TEST(HpackEncoder, RoundTripsAndIndexesRepeatedFields) {
  HpackEncoder e;
  HpackDecoder d;
  const std::string longValue(300, 'x');
  const HeaderField fields[] = {{":status", "200"}, {"content-type", "text/html"}, {"x-long", longValue}};
  std::string first, second;
  ASSERT_TRUE(e.encode(fields, 3, first));
  ASSERT_TRUE(e.encode(fields, 3, second));
  EXPECT_LT(second.size(), first.size() / 4);  // the dynamic table holds the repeated fields
  Collect a, b;
  // One decoder reads both blocks in the order they were encoded, because the second refers to
  // entries that the first one added.
  ASSERT_TRUE(d.decode(first, true, a));
  ASSERT_TRUE(d.decode(second, true, b));
  Fields want{{":status", "200"}, {"content-type", "text/html"}, {"x-long", std::string(300, 'x')}};
  EXPECT_EQ(a.fields, want);
  EXPECT_EQ(b.fields, want);
}

TEST(HpackEncoder, TableSizeFromTheClientIsAnnouncedAndFollowed) {
  HpackEncoder e;
  ASSERT_TRUE(e.setTableSize(0));
  const HeaderField fields[] = {{"x-custom", "value"}};
  std::string block;
  ASSERT_TRUE(e.encode(fields, 1, block));
  ASSERT_FALSE(block.empty());
  // The size update has the bit pattern 001 and a 5-bit size, so size 0 is the single byte 0x20.
  // It has to stand at the start of the block, before any field.
  EXPECT_EQ(static_cast<unsigned char>(block[0]), 0x20);  // dynamic table size update to 0
  std::string again;
  ASSERT_TRUE(e.encode(fields, 1, again));
  // The one byte of difference is the size update, which is announced once and not repeated.
  EXPECT_EQ(again.size(), block.size() - 1);  // nothing indexed: the field is sent literally again
}

TEST(HpackEncoder, ReleasedTableStartsOverOnBothSides) {
  HpackEncoder e;
  HpackDecoder d;
  const HeaderField fields[] = {{"x-custom", "a value long enough to be worth indexing"}};
  std::string first, second, afterRelease, again;
  ASSERT_TRUE(e.encode(fields, 1, first));
  ASSERT_TRUE(e.encode(fields, 1, second));
  // Releasing writes nothing by itself; the next block carries the news to the peer. In it 20 sets
  // the size to 0, which empties the peer's table, and 3f e1 1f is 31 + 97 + 31 * 128 = 4096.
  e.releaseTable();
  ASSERT_TRUE(e.encode(fields, 1, afterRelease));
  ASSERT_TRUE(e.encode(fields, 1, again));
  // Table size 0, then 4096: the client's old entries are gone before new ones come.
  EXPECT_EQ(afterRelease.substr(0, 4), std::string("\x20\x3f\xe1\x1f", 4));
  EXPECT_EQ(afterRelease.substr(4), first);
  EXPECT_EQ(again, second);
  // The same decoder follows through the release. If the encoder still used an old index after it,
  // the decoder would fail or return another field.
  for (const std::string* block : {&first, &second, &afterRelease, &again}) {
    Collect c;
    ASSERT_TRUE(d.decode(*block, true, c));
    EXPECT_EQ(c.fields, (Fields{{"x-custom", "a value long enough to be worth indexing"}}));
  }
}

}  // namespace
}  // namespace https::http2
