// HPACK: the decoder against the examples of RFC 7541 (fields, dynamic table
// entries and sizes, whole and cut into fragments anywhere), its table size
// update rules, blocks that cannot be decoded, fields up to the header list
// limit and past it; the encoder's table following the client's table size.
#include "https/http2/hpack.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http2/hpack_blocks.h"

namespace https::http2 {
namespace {

using hpack_blocks::appendInt;
using hpack_blocks::appendString;
using hpack_blocks::literal;
using hpack_blocks::unhex;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Collect final : FieldSink {
  Fields fields;
  int tooLarge = 0;
  void onField(std::string_view n, std::string_view v) override { fields.emplace_back(n, v); }
  void onListTooLarge() override { ++tooLarge; }
};

Fields tableOf(const HpackDecoder& d) {
  Fields out;
  for (size_t i = 0; i < d.table().length(); ++i)
    out.emplace_back(d.table().entry(i).name, d.table().entry(i).value);
  return out;
}

// Feeds `block` in pieces of `piece` bytes (0: whole).
bool decodeInPieces(HpackDecoder& d, std::string_view block, size_t piece, Collect& sink) {
  if (piece == 0) return d.decode(block, true, sink);
  size_t at = 0;
  do {
    std::string_view p = block.substr(at, piece);
    at += p.size();
    if (!d.decode(p, at == block.size(), sink)) return false;
  } while (at < block.size());
  return true;
}

// --- RFC 7541 Appendix C ---

struct ExampleBlock {
  std::string hex;
  Fields fields;
  Fields table;  // newest first
  size_t tableSize;
};

struct Example {
  std::string name;
  std::vector<ExampleBlock> blocks;
};

// The examples of C.5 and C.6 are for a table of 256 bytes: their first
// block starts with the size update that a decoder of 4096 bytes needs.
const std::string kTo256 = "3fe101 ";

const std::string kDate1 = "Mon, 21 Oct 2013 20:13:21 GMT";
const std::string kDate2 = "Mon, 21 Oct 2013 20:13:22 GMT";
const std::string kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const Fields kRequest1{
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kRequest2{{":method", "GET"},
                       {":scheme", "http"},
                       {":path", "/"},
                       {":authority", "www.example.com"},
                       {"cache-control", "no-cache"}};
const Fields kRequest3{{":method", "GET"},
                       {":scheme", "https"},
                       {":path", "/index.html"},
                       {":authority", "www.example.com"},
                       {"custom-key", "custom-value"}};
const Fields kRequestTable1{{":authority", "www.example.com"}};
const Fields kRequestTable2{{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kRequestTable3{
    {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields kResponse1{{":status", "302"},
                        {"cache-control", "private"},
                        {"date", kDate1},
                        {"location", "https://www.example.com"}};
const Fields kResponse2{{":status", "307"},
                        {"cache-control", "private"},
                        {"date", kDate1},
                        {"location", "https://www.example.com"}};
const Fields kResponse3{{":status", "200"},
                        {"cache-control", "private"},
                        {"date", kDate2},
                        {"location", "https://www.example.com"},
                        {"content-encoding", "gzip"},
                        {"set-cookie", kCookie}};
const Fields kResponseTable1{{"location", "https://www.example.com"},
                             {"date", kDate1},
                             {"cache-control", "private"},
                             {":status", "302"}};
const Fields kResponseTable2{{":status", "307"},
                             {"location", "https://www.example.com"},
                             {"date", kDate1},
                             {"cache-control", "private"}};
const Fields kResponseTable3{{"set-cookie", kCookie}, {"content-encoding", "gzip"}, {"date", kDate2}};

const Example kExamples[] = {
    {"C_2_1_LiteralWithIndexing",
     {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
       {{"custom-key", "custom-header"}},
       {{"custom-key", "custom-header"}},
       55}}},
    {"C_2_2_LiteralWithoutIndexing",
     {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
    {"C_2_3_LiteralNeverIndexed",
     {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, {}, 0}}},
    {"C_2_4_Indexed", {{"82", {{":method", "GET"}}, {}, 0}}},
    {"C_3_Requests",
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kRequest1, kRequestTable1, 57},
      {"8286 84be 5808 6e6f 2d63 6163 6865", kRequest2, kRequestTable2, 110},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kRequest3, kRequestTable3,
       164}}},
    {"C_4_RequestsHuffman",
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kRequest1, kRequestTable1, 57},
      {"8286 84be 5886 a8eb 1064 9cbf", kRequest2, kRequestTable2, 110},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kRequest3, kRequestTable3, 164}}},
    {"C_5_Responses",
     {{kTo256 + "4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a "
                "3133 3a32 "
                "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
       kResponse1, kResponseTable1, 222},
      {"4803 3330 37c1 c0bf", kResponse2, kResponseTable2, 222},
      {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
       "7738 666f "
       "6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 6765 3d33 "
       "3630 303b "
       "2076 6572 7369 6f6e 3d31",
       kResponse3, kResponseTable3, 215}}},
    {"C_6_ResponsesHuffman",
     {{kTo256 + "4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e "
                "919d 29ad "
                "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
       kResponse1, kResponseTable1, 222},
      {"4883 640e ffc1 c0bf", kResponse2, kResponseTable2, 222},
      {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
       "e6c7 b335 "
       "dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
       kResponse3, kResponseTable3, 215}}},
};

class RfcExamples : public ::testing::TestWithParam<Example> {};

TEST_P(RfcExamples, DecodeFieldsAndTable) {
  HpackDecoder d;
  for (const ExampleBlock& b : GetParam().blocks) {
    Collect c;
    ASSERT_TRUE(d.decode(unhex(b.hex), true, c)) << b.hex;
    EXPECT_EQ(c.fields, b.fields) << b.hex;
    EXPECT_EQ(tableOf(d), b.table) << b.hex;
    EXPECT_EQ(d.table().size(), b.tableSize) << b.hex;
    EXPECT_EQ(c.tooLarge, 0);
  }
}

// Fragments cut anywhere, inside integers and Huffman codes too, decode
// alike: each block cut once at every point, and each in one-byte pieces.
TEST_P(RfcExamples, DecodeAlikeInFragments) {
  const std::vector<ExampleBlock>& blocks = GetParam().blocks;
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    HpackDecoder d;
    for (const ExampleBlock& b : blocks) {
      Collect c;
      ASSERT_TRUE(decodeInPieces(d, unhex(b.hex), piece, c)) << piece;
      EXPECT_EQ(c.fields, b.fields) << piece;
      EXPECT_EQ(tableOf(d), b.table) << piece;
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string block = unhex(blocks[i].hex);
    for (size_t cut = 0; cut <= block.size(); ++cut) {
      HpackDecoder d;
      for (size_t j = 0; j < i; ++j) {
        Collect earlier;
        ASSERT_TRUE(d.decode(unhex(blocks[j].hex), true, earlier));
      }
      Collect c;
      ASSERT_TRUE(d.decode(std::string_view(block).substr(0, cut), false, c)) << cut;
      ASSERT_TRUE(d.decode(std::string_view(block).substr(cut), true, c)) << cut;
      EXPECT_EQ(c.fields, blocks[i].fields) << cut;
      EXPECT_EQ(tableOf(d), blocks[i].table) << cut;
      EXPECT_EQ(d.table().size(), blocks[i].tableSize) << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc7541, RfcExamples, ::testing::ValuesIn(kExamples),
                         [](const ::testing::TestParamInfo<Example>& info) { return info.param.name; });

// --- the Huffman code ---

TEST(HuffmanCode, IsCompletePrefixFreeAndCanonical) {
  // Canonical: sorted by length and then symbol, each code is the one after
  // the previous, shifted to its length; the last one is all ones (EOS), so
  // the code leaves no bit pattern unused.
  std::vector<unsigned> order(257);
  for (unsigned s = 0; s < 257; ++s) order[s] = s;
  std::stable_sort(order.begin(), order.end(),
                   [](unsigned a, unsigned b) { return kHuffmanCodes[a].length < kHuffmanCodes[b].length; });
  uint64_t next = 0;
  unsigned length = kHuffmanCodes[order[0]].length;
  EXPECT_EQ(length, 5u);
  for (unsigned s : order) {
    next <<= kHuffmanCodes[s].length - length;
    length = kHuffmanCodes[s].length;
    EXPECT_EQ(kHuffmanCodes[s].bits, next) << s;
    ++next;
  }
  EXPECT_EQ(order.back(), kHuffmanEos);
  EXPECT_EQ(next, uint64_t{1} << 30);
  EXPECT_EQ(kHuffmanCodes[kHuffmanEos].bits, 0x3fffffffu);
}

// Encodes `text` with the code table, padding with ones.
std::string huffmanEncode(std::string_view text) {
  std::string out;
  uint64_t held = 0;
  unsigned bits = 0;
  for (unsigned char c : text) {
    held = (held << kHuffmanCodes[c].length) | kHuffmanCodes[c].bits;
    bits += kHuffmanCodes[c].length;
    while (bits >= 8) {
      out += static_cast<char>(held >> (bits - 8));
      bits -= 8;
    }
  }
  if (bits > 0) out += static_cast<char>((held << (8 - bits)) | ((1u << (8 - bits)) - 1));
  return out;
}

TEST(HuffmanDecoder, EveryByteValueRoundTripsInAnyPieces) {
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  }
  const std::string encoded = huffmanEncode(all);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, encoded.size()}) {
    HuffmanDecoder d;
    std::string out;
    for (size_t at = 0; at < encoded.size(); at += piece) {
      const size_t n = std::min(piece, encoded.size() - at);
      std::string room(d.maxOutput(n), '\0');
      const size_t got = d.feed(reinterpret_cast<const uint8_t*>(encoded.data() + at), n, room.data());
      ASSERT_NE(got, HuffmanDecoder::kFailed);
      out.append(room, 0, got);
    }
    char tail[8];
    const size_t got = d.finish(tail);
    ASSERT_NE(got, HuffmanDecoder::kFailed);
    out.append(tail, got);
    EXPECT_EQ(out, all) << piece;
  }
}

// --- blocks that cannot be decoded ---

std::string huffmanLiteral(std::string_view encodedName) {
  std::string out(1, '\x40');
  appendInt(out, 0x80, 7, encodedName.size());
  out += encodedName;
  appendString(out, "v");
  return out;
}

struct BadBlock {
  std::string what;
  std::string bytes;
};

class Undecodable : public ::testing::TestWithParam<BadBlock> {};

TEST_P(Undecodable, BlocksFailAndTheDecoderStaysFailed) {
  HpackDecoder d;
  Collect c;
  EXPECT_FALSE(d.decode(GetParam().bytes, true, c));
  EXPECT_FALSE(d.decode("\x82", true, c));  // the state is lost: no later block decodes
}

TEST_P(Undecodable, BlocksFailInOneBytePieces) {
  HpackDecoder d;
  Collect c;
  EXPECT_FALSE(decodeInPieces(d, GetParam().bytes, 1, c));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Undecodable,
    ::testing::Values(BadBlock{"index0", std::string("\x80", 1)}, BadBlock{"index62EmptyTable", "\xbe"},
                      BadBlock{"index63OneEntry", literal("a", "b", 0x40) + "\xbf"},
                      BadBlock{"nameIndex62EmptyTable", "\x0f\x2f\x01v"},
                      BadBlock{"literalShorterThanItsLength", std::string("\x41\x05"
                                                                          "ab",
                                                                          4)},
                      BadBlock{"blockEndsInsideAnInteger", "\xff"},
                      BadBlock{"blockEndsBeforeTheValue",
                               "\x40\x01"
                               "a"},
                      BadBlock{"integerPast2To32", "\xff\xff\xff\xff\xff\x0f"},  // 127 + 2^32 - 1
                      BadBlock{"integerSixthContinuationByte", "\xff\x80\x80\x80\x80\x80\x00"},
                      BadBlock{"stringLengthPast2To32", "\x40\x7f\xff\xff\xff\xff\x0f"},
                      BadBlock{"tableSize4097", "\x3f\xe2\x1f"}, BadBlock{"tableSizeAfterAField", "\x82\x20"},
                      BadBlock{"tableSizeAfterALiteral", literal("a", "b") + "\x20"},
                      BadBlock{"huffmanPaddingOf8Bits", "\x40\x81\xff\x01v"},
                      BadBlock{"huffmanPaddingNotOnes", huffmanLiteral("\x18")},       // 'a' then 000
                      BadBlock{"huffmanPaddingOf11Bits", huffmanLiteral("\x1f\xff")},  // 'a' then 11 ones
                      BadBlock{"huffmanEndOfString",
                               huffmanLiteral("\xff\xff\xff\xff")},  // EOS inside the string
                      BadBlock{"huffmanEndOfStringInValue",
                               "\x40\x01"
                               "a\x84\xff\xff\xff\xfc"}),
    [](const ::testing::TestParamInfo<BadBlock>& info) { return info.param.what; });

// --- edges that decode ---

struct GoodBlock {
  std::string what;
  std::string bytes;
  Fields fields;
};

class Decodable : public ::testing::TestWithParam<GoodBlock> {};

TEST_P(Decodable, Blocks) {
  for (size_t piece : {size_t{0}, size_t{1}}) {
    HpackDecoder d;
    Collect c;
    ASSERT_TRUE(decodeInPieces(d, GetParam().bytes, piece, c));
    EXPECT_EQ(c.fields, GetParam().fields);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decodable,
    ::testing::Values(GoodBlock{"emptyBlock", "", {}},
                      GoodBlock{"redundantZeroContinuationBytes",
                                std::string("\x0f\x80\x80\x80\x80\x00\x01v", 8),
                                {{"accept-charset", "v"}}},
                      GoodBlock{"emptyHuffmanName", "\x40\x80\x01v", {{"", "v"}}},
                      GoodBlock{
                          "huffmanPaddingOf7Bits", huffmanLiteral(huffmanEncode("00x")), {{"00x", "v"}}},
                      GoodBlock{"neverIndexedWithIndexedName",
                                "\x1f\x28\x03"
                                "a=b",
                                {{"set-cookie", "a=b"}}},
                      GoodBlock{"tableSizeUpdatesAtTheStart", "\x20\x3f\xe1\x1f\x82", {{":method", "GET"}}},
                      GoodBlock{"lastStaticEntry", "\xbd", {{"www-authenticate", ""}}}),
    [](const ::testing::TestParamInfo<GoodBlock>& info) { return info.param.what; });

// --- the dynamic table and its size updates ---

TEST(DynamicTableSize, ShrinkingEvictsTheOldestEntries) {
  HpackDecoder d;
  Collect c;
  ASSERT_TRUE(d.decode(literal("a", "1", 0x40) + literal("b", "2", 0x40) + literal("c", "3", 0x40), true, c));
  EXPECT_EQ(d.table().size(), 3 * 34u);
  ASSERT_TRUE(d.decode("\x3f\x27", true, c));  // 31 + 39 = 70
  EXPECT_EQ(tableOf(d), (Fields{{"c", "3"}, {"b", "2"}}));
  EXPECT_EQ(d.table().size(), 68u);
  EXPECT_EQ(d.table().maxSize(), 70u);
  ASSERT_TRUE(d.decode(literal("d", "4", 0x40), true, c));  // evicts "b"
  EXPECT_EQ(tableOf(d), (Fields{{"d", "4"}, {"c", "3"}}));
  ASSERT_TRUE(d.decode("\x20\x3f\xe1\x1f", true, c));  // to 0 and back to 4096: emptied
  EXPECT_EQ(d.table().length(), 0u);
  EXPECT_EQ(d.table().maxSize(), 4096u);
  ASSERT_TRUE(d.decode(literal("e", "5", 0x40) + "\xbe", true, c));
  EXPECT_EQ(c.fields.back(), (std::pair<std::string, std::string>("e", "5")));
}

TEST(DynamicTableSize, AnEntryLargerThanTheTableEmptiesIt) {
  HpackDecoder d;
  Collect c;
  ASSERT_TRUE(d.decode("\x3f\x45" + literal("a", "1", 0x40), true, c));        // max size 100
  ASSERT_TRUE(d.decode(literal("big", std::string(66, 'x'), 0x40), true, c));  // 101 bytes
  EXPECT_EQ(d.table().length(), 0u);
  EXPECT_EQ(d.table().size(), 0u);
  EXPECT_EQ(c.fields.back().second, std::string(66, 'x'));  // the field itself still counts
  EXPECT_FALSE(d.decode("\xbe", true, c));
}

TEST(DynamicTableSize, InsertionMayEvictTheEntryThatNamesIt) {
  HpackDecoder d;
  Collect c;
  ASSERT_TRUE(d.decode("\x3f\x27" + literal("aaaa", "1", 0x40), true, c));  // max 70; entry of 37
  std::string block = "\x7e";  // incremental indexing, name of entry 62
  appendString(block, "22222");
  ASSERT_TRUE(d.decode(block, true, c));
  EXPECT_EQ(c.fields.back(), (std::pair<std::string, std::string>("aaaa", "22222")));
  EXPECT_EQ(tableOf(d), (Fields{{"aaaa", "22222"}}));
}

TEST(DynamicTableSize, ManyInsertionsKeepTheNewestWithinTheLimit) {
  // Enough insertions to move the entries' bytes around many times.
  HpackDecoder d;
  for (int i = 0; i < 2000; ++i) {
    Collect c;
    const std::string value(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(d.decode(literal("n" + std::to_string(i), value, 0x40) + "\xbe", true, c));
    ASSERT_EQ(c.fields.size(), 2u);
    EXPECT_EQ(c.fields[1], c.fields[0]);
    EXPECT_LE(d.table().size(), 4096u);
  }
  size_t sum = 0;
  for (size_t i = 0; i < d.table().length(); ++i) {
    sum += d.table().entry(i).name.size() + d.table().entry(i).value.size() + 32;
    EXPECT_EQ(d.table().entry(i).name, "n" + std::to_string(1999 - i));
  }
  EXPECT_EQ(sum, d.table().size());
}

// Entries of the smallest size, many more than fit: the table's ring and
// bytes grow and wrap and still give the newest entries, newest first; a
// table of a few entries holds memory for those only.
TEST(DynamicTableSize, TheTableGrowsWithItsEntries) {
  HpackDecoder few;
  Collect c;
  ASSERT_TRUE(few.decode(literal("user-agent", "probe/1.0", 0x40) + literal(":authority", "localhost", 0x40), true, c));
  EXPECT_EQ(few.table().length(), 2u);
  EXPECT_LT(few.table().memoryHeld(), 512u);
  HpackDecoder d;
  const size_t fit = 4096 / 33;  // entries of one byte of name and none of value
  for (size_t i = 0; i < 3 * fit; ++i) {
    ASSERT_TRUE(d.decode(literal(std::string(1, static_cast<char>('a' + i % 26)), "", 0x40), true, c));
    const size_t newest = std::min(i + 1, fit);
    ASSERT_EQ(d.table().length(), newest) << i;
    for (size_t k = 0; k < newest; ++k) {
      ASSERT_EQ(d.table().entry(k).name, std::string(1, static_cast<char>('a' + (i - k) % 26))) << i << " " << k;
    }
  }
  EXPECT_LE(d.table().memoryHeld(), 2 * 4096 + (4096 / 32 + 1) * 12u);
}

// --- the header list limit ---

TEST(HeaderListLimit, FieldsPastTheLimitAreReadButNotGiven) {
  HpackDecoder d(100);
  Collect c;
  // 34 + 42 = 76 fit; the next 34 do not, nor does anything after them.
  ASSERT_TRUE(d.decode(literal("a", "1") + "\x82" + literal("b", "2") + literal("c", "3") + "\x82", true, c));
  EXPECT_EQ(c.fields, (Fields{{"a", "1"}, {":method", "GET"}}));
  EXPECT_EQ(c.tooLarge, 1);
  // The next block has a list of its own.
  Collect next;
  ASSERT_TRUE(d.decode(literal("b", "2") + literal("c", "3"), true, next));
  EXPECT_EQ(next.fields, (Fields{{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(next.tooLarge, 0);
}

TEST(HeaderListLimit, AFieldPastTheListStillEntersTheTable) {
  HpackDecoder d(100);
  Collect c;
  ASSERT_TRUE(d.decode(literal("x", std::string(90, 'v'), 0x40), true, c));
  EXPECT_TRUE(c.fields.empty());
  EXPECT_EQ(c.tooLarge, 1);
  Collect next;
  ASSERT_TRUE(d.decode("\xbe", true, next));  // 123 bytes: past the list again
  EXPECT_EQ(next.tooLarge, 1);
  EXPECT_EQ(tableOf(d), (Fields{{"x", std::string(90, 'v')}}));
}

std::string oneField(std::string_view name, size_t valueSize, bool huffman, uint8_t firstByte) {
  std::string out(1, static_cast<char>(firstByte));
  appendString(out, name);
  if (!huffman) {
    appendString(out, std::string(valueSize, 'a'));
    return out;
  }
  const std::string encoded = huffmanEncode(std::string(valueSize, 'a'));
  appendInt(out, 0x80, 7, encoded.size());
  return out + encoded;
}

struct LargeField {
  std::string what;
  size_t valueSize;
  bool huffman;
  bool given;
};

class LargeFields : public ::testing::TestWithParam<LargeField> {};

// One field, in pieces of 16 KiB, with an indexed field before and after it
// and a small entry in the table that an oversized insertion must empty.
TEST_P(LargeFields, OnlyTheListLimitDecides) {
  const LargeField& p = GetParam();
  HpackDecoder d;
  Collect c;
  ASSERT_TRUE(d.decode(literal("small", "1", 0x40), true, c));
  const std::string block = "\x82" + oneField("x-large", p.valueSize, p.huffman, 0x40) + "\x84";
  size_t mostHeld = 0;
  for (size_t at = 0; at < block.size(); at += 16384) {
    const std::string_view piece = std::string_view(block).substr(at, 16384);
    ASSERT_TRUE(d.decode(piece, at + piece.size() == block.size(), c));
    mostHeld = std::max(mostHeld, d.fieldBytesHeld());
  }
  if (p.given) {
    ASSERT_EQ(c.fields.size(), 4u);
    EXPECT_EQ(c.fields[2].first, "x-large");
    EXPECT_EQ(c.fields[2].second, std::string(p.valueSize, 'a'));
    EXPECT_EQ(c.fields[3], (std::pair<std::string, std::string>(":path", "/")));
    EXPECT_EQ(c.tooLarge, 0);
  } else {
    EXPECT_EQ(c.fields.size(), 2u);  // "small", then :method; nothing from the large field on
    EXPECT_EQ(c.tooLarge, 1);
  }
  EXPECT_LE(mostHeld, kMaxHeaderListSize);  // never more than the list may hold
  EXPECT_EQ(d.table().length(), 0u);        // larger than the table: emptied
  EXPECT_LE(d.fieldBytesHeld(), 2 * 16384u);
  d.releaseFieldBuffers();  // the connection went idle
  EXPECT_EQ(d.fieldBytesHeld(), 2 * std::string().capacity());  // nothing beyond the strings themselves
  Collect next;
  ASSERT_TRUE(d.decode(literal("after", "2", 0x40) + "\xbe", true, next));
  EXPECT_EQ(next.fields, (Fields{{"after", "2"}, {"after", "2"}}));
}

// Giving back the field buffers inside a field keeps what came of it.
TEST(HeaderListLimit, FieldBuffersStayWhileAFieldIsRead) {
  HpackDecoder d;
  Collect c;
  const std::string block = literal("x-name", std::string(40, 'v'), 0x40);
  ASSERT_TRUE(d.decode(std::string_view(block).substr(0, 20), false, c));
  d.releaseFieldBuffers();
  ASSERT_TRUE(d.decode(std::string_view(block).substr(20), true, c));
  EXPECT_EQ(c.fields, (Fields{{"x-name", std::string(40, 'v')}}));
}

// A length is only a claim: what is held grows with the bytes that came, so
// that a client cannot make the server hold a megabyte for a few bytes.
TEST(HeaderListLimit, HeldBytesFollowTheBytesReceivedNotTheLengthClaimed) {
  for (bool huffman : {false, true}) {
    HpackDecoder d;
    Collect c;
    std::string block(1, '\x00');
    appendString(block, "x-large");
    appendInt(block, huffman ? 0x80 : 0, 7, 1000000);
    block += std::string(100, huffman ? '\x18' : 'a');
    ASSERT_TRUE(d.decode(block, false, c));
    EXPECT_LE(d.fieldBytesHeld(), 1024u) << huffman;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LargeFields,
    ::testing::Values(LargeField{"plain100KiB", 102400, false, true},
                      LargeField{"huffman100KiB", 102400, true, true},
                      // With :method GET (42) and :path / (38): the list exactly full.
                      LargeField{"plainFillingTheList", kMaxHeaderListSize - 42 - 39 - 38, false, true},
                      LargeField{"huffmanFillingTheList", kMaxHeaderListSize - 42 - 39 - 38, true, true},
                      // Past the limit by itself, one byte.
                      LargeField{"plainOneByteTooMany", kMaxHeaderListSize - 42 - 39 + 1, false, false},
                      LargeField{"huffmanOneByteTooMany", kMaxHeaderListSize - 42 - 39 + 1, true, false},
                      LargeField{"plain1048900", 1048900, false, false},
                      LargeField{"huffman1048900", 1048900, true, false},
                      LargeField{"huffman4MiB", 4u << 20, true, false}),
    [](const ::testing::TestParamInfo<LargeField>& info) { return info.param.what; });

// --- the encoder ---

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

// Fields repeated from earlier blocks come from what the encoder keeps, not
// from the deflater; every block must still be the deflater's own, byte for
// byte, whatever entered or left the dynamic table in between.
struct RepeatCase {
  const char* name;
  // Blocks by letter, in order; a digit sets the table size to that many KiB first.
  const char* sequence;
  size_t repeatsAtLeast;  // fields served from the kept ones
};

class EncoderRepeats : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(EncoderRepeats, GiveTheDeflatersOwnBytes) {
  const RepeatCase& tc = GetParam();
  const std::string many(200, 'm');
  std::vector<std::string> filler;
  for (int i = 0; i < 90; ++i) filler.push_back("f" + std::to_string(i));
  std::map<char, std::vector<HeaderField>> blocks = {
      {'a',
       {{":status", "200"},
        {"content-type", "text/html; charset=utf-8"},
        {"date", "Sun, 03 Jan 2027 15:00:00 GMT"}}},
      // The next second.
      {'b',
       {{":status", "200"},
        {"content-type", "text/html; charset=utf-8"},
        {"date", "Sun, 03 Jan 2027 15:00:01 GMT"}}},
      // The start of a.
      {'c', {{":status", "200"}, {"content-type", "text/html; charset=utf-8"}}},
      {'d', {{":status", "404"}, {"x-long", many}}},
      {'e', {{":status", "304"}}},
      {'f', {{":status", "200"}, {"etag", "\"1\""}}},
      // Literals the deflater never indexes, and a field too long to keep.
      {'g', {{":status", "200"}, {"content-length", "2048"}, {"etag", "\"2\""}, {"x-long", many}}},
      {'h', {{":status", "200"}, {"content-length", "20"}, {"etag", "\"2\""}}},
  };
  // 'z': ninety fields, so that the first ones sit past index 127 once the last are in.
  for (const std::string& f : filler) blocks['z'].push_back({"x-filler", f});
  // The oldest three of them.
  blocks['y'] = {blocks['z'][0], blocks['z'][1], blocks['z'][2]};

  HpackEncoder e;
  nghttp2_hd_deflater* reference = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&reference, kMaxEncoderTableSize), 0);
  HpackDecoder d;
  for (const char* p = tc.sequence; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      const uint32_t size = static_cast<uint32_t>(*p - '0') * 1024;
      ASSERT_TRUE(e.setTableSize(size));
      ASSERT_EQ(nghttp2_hd_deflate_change_table_size(reference, size), 0);
      continue;
    }
    const std::vector<HeaderField>& fields = blocks.at(*p);
    std::vector<nghttp2_nv> nva;
    for (const HeaderField& f : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                     f.value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string want(nghttp2_hd_deflate_bound(reference, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(reference, reinterpret_cast<uint8_t*>(want.data()), want.size(),
                                            nva.data(), nva.size());
    ASSERT_GE(n, 0);
    want.resize(static_cast<size_t>(n));
    std::string got = "prefix";  // appended to what the output holds
    ASSERT_TRUE(e.encode(fields.data(), fields.size(), got));
    ASSERT_EQ(got, "prefix" + want) << "block " << (p - tc.sequence) << " (" << *p << ")";
    Collect c;
    ASSERT_TRUE(d.decode(want, true, c));
    ASSERT_EQ(c.fields.size(), fields.size());
  }
  nghttp2_hd_deflate_del(reference);
  EXPECT_GE(e.repeatsServed(), tc.repeatsAtLeast);
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderRepeats,
                         ::testing::Values(RepeatCase{"SameBlockAgain", "aaaa", 6},
                                           RepeatCase{"NextSecondBetweenRepeats", "aabbbaa", 10},
                                           RepeatCase{"ShorterAndLongerLists", "aacaca", 10},
                                           RepeatCase{"AlternatingBlocks", "adadadede", 6},
                                           RepeatCase{"MoreFieldsThanKept", "zazaza", 0},
                                           RepeatCase{"TableResizedBetweenRepeats", "aaa0aa4aaa", 8},
                                           RepeatCase{"IndexesPastOneByte", "zyyy", 6},
                                           RepeatCase{"OnlyStaticEntries", "eeee", 3},
                                           RepeatCase{"LiteralsNeverIndexed", "ghghgh", 11}),
                         [](const ::testing::TestParamInfo<RepeatCase>& info) { return info.param.name; });

}  // namespace
}  // namespace https::http2
