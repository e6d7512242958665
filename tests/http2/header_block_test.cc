// Header blocks of requests: fields checked against the HTTP/2 rules, the
// header list limit, blocks spread over CONTINUATION frames, and the order
// rules of header block frames.
#include "https/http2/header_block.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http2/hpack_blocks.h"

namespace https::http2 {
namespace {

using hpack_blocks::literal;

// Builds request header blocks as plain HPACK literals and runs them through a HeaderBlockReader
// with a fresh decoder. This helper gives the four pseudo fields of a good request and puts
// `extra` after them, so a table row shows just the field under test. A block enters through begin
// and, while the answer is Step::more, goes on through next; headers() is read after
// Step::complete and failure() after Step::failed. Before each further frame, orderError tells
// whether that frame may come at this point.
std::string request(std::string_view extra = "") {
  return literal(":method", "GET") + literal(":scheme", "https") + literal(":path", "/a?b") +
         literal(":authority", "localhost") + std::string(extra);
}

struct Block {
  std::string bytes;
  // Set for a block that decodes but breaks the rules for HTTP/2 fields. It is a mark on the
  // headers, not a failed step.
  bool malformed;
  bool truncated;
};

class Blocks : public ::testing::TestWithParam<Block> {};

// Malformed and truncated blocks must also reach Step::complete. They were decoded to the end,
// which keeps the HPACK table in step with the client's, so the request can be refused without
// giving up the connection.
TEST_P(Blocks, AreJudged) {
  HpackDecoder decoder;
  HeaderBlockReader reader;
  ASSERT_EQ(reader.begin(decoder, 1, GetParam().bytes, true, GetParam().bytes.size()),
            HeaderBlockReader::Step::complete);
  EXPECT_EQ(reader.headers().malformed, GetParam().malformed);
  EXPECT_EQ(reader.headers().truncated, GetParam().truncated);
}

// Repeats an encoded field, not its text, so the copies can be appended to a block as they are.
std::string repeated(std::string_view field, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += field;
  return out;
}

// A field counts as name plus value plus 32 bytes, so the four from request() take 42 + 44 + 41 +
// 51 = 178. A large "x" field takes 61473: seventeen of them make 1,045,219 in all and fit,
// eighteen make 1,106,692 and do not. Rows past the limit are truncated but not malformed.
INSTANTIATE_TEST_SUITE_P(
    Table, Blocks,
    ::testing::Values(Block{request(literal("user-agent", "t\tab ok")), false, false},
                      Block{request(literal("User-Agent", "x")), true, false},  // upper-case name
                      Block{request(literal("bad name", "x")), true, false},    // not a token
                      Block{request(literal("x", "a\x01z")), true, false},      // control character
                      Block{request(literal("x", "a\x7fz")), true, false},
                      Block{literal(":method", "GET") + literal("x", "1") + literal(":path", "/"), true,
                            false},                                                       // pseudo late
                      Block{request(literal(":protocol", "x")), true, false},             // unknown pseudo
                      Block{literal(":path", "/") + literal(":path", "/"), true, false},  // repeated
                      Block{request(literal(":status", "200")), true, false},  // response pseudo mixed in
                      // 17 fields of 61440 bytes each: 1,045,000 + 17 * 32 is under the limit.
                      Block{request(repeated(literal("x", std::string(61440, 'a')), 17)), false, false},
                      // 18 of them pass it: the list is cut and answered with 431.
                      Block{request(repeated(literal("x", std::string(61440, 'a')), 18)), false, true},
                      // One field of 100 KiB is well within the limit; one of 1048900 bytes
                      // passes it alone.
                      Block{request(literal("x-large", std::string(102400, 'a'))), false, false},
                      Block{request(literal("x-large", std::string(1048900, 'a'))), false, true}));

TEST(HeaderBlockReader, FillsPseudoFieldsAndCanonicalNames) {
  HpackDecoder decoder;
  HeaderBlockReader reader;
  // Names go in lower case, as HTTP/2 demands, and are looked up below in their canonical form.
  // The two cookie fields must stay two values rather than replace one another.
  std::string block =
      request(literal("accept-encoding", "gzip") + literal("cookie", "a=1") + literal("cookie", "b=2"));
  ASSERT_EQ(reader.begin(decoder, 3, block, true, block.size()), HeaderBlockReader::Step::complete);
  const DecodedHeaders& h = reader.headers();
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.scheme, "https");
  EXPECT_EQ(h.path, "/a?b");
  EXPECT_EQ(h.authority, "localhost");
  EXPECT_TRUE(h.hasPseudo);
  EXPECT_EQ(h.fields.value("Accept-Encoding"), "gzip");
  // Stops on null, as the next line dereferences the pointer.
  ASSERT_NE(h.fields.values("Cookie"), nullptr);
  EXPECT_EQ(h.fields.values("Cookie")->size(), 2u);
}

TEST(HeaderBlockReader, ContinuationFramesCarryTheRestAndKeepTheOrderRules) {
  HpackDecoder decoder;
  HeaderBlockReader reader;
  std::string block = request(literal("x-one", "1"));
  // Headers for orderError alone, which goes by type and stream here; their length of 0 does not
  // match the fragments fed below.
  FrameHeader continuation{0, static_cast<uint8_t>(FrameType::continuation), 0, 5};
  FrameHeader data{0, static_cast<uint8_t>(FrameType::data), 0, 5};
  EXPECT_EQ(reader.orderError(continuation), ErrorCode::protocolError);  // none expected yet
  EXPECT_EQ(reader.orderError(data), std::nullopt);

  // Seven bytes end inside the first field: the literal's first byte, the name length and ":meth".
  // The reader must keep this half of a name until the next fragment.
  ASSERT_EQ(reader.begin(decoder, 5, std::string_view(block).substr(0, 7), false, 7),
            HeaderBlockReader::Step::more);
  EXPECT_TRUE(reader.inBlock());
  EXPECT_EQ(reader.orderError(continuation), std::nullopt);
  // While a block is open, even a DATA frame of the same stream is refused, and so is a
  // CONTINUATION of another stream.
  EXPECT_EQ(reader.orderError(data), ErrorCode::protocolError);
  FrameHeader otherStream = continuation;
  otherStream.streamId = 7;
  EXPECT_EQ(reader.orderError(otherStream), ErrorCode::protocolError);

  // Ten more bytes finish :method, which takes 13 in all, and stop after ":s" of the next name, so
  // this cut falls inside a field too.
  ASSERT_EQ(reader.next(decoder, std::string_view(block).substr(7, 10), false, 10),
            HeaderBlockReader::Step::more);
  ASSERT_EQ(reader.next(decoder, std::string_view(block).substr(17), true, block.size() - 17),
            HeaderBlockReader::Step::complete);
  // The end of the block closes the order rule again, and the fields on both sides of the cuts are
  // whole.
  EXPECT_FALSE(reader.inBlock());
  EXPECT_EQ(reader.headers().fields.value("X-One"), "1");
  EXPECT_EQ(reader.headers().authority, "localhost");
}

TEST(HeaderBlockReader, EndlessContinuationGivesUpTheConnection) {
  HpackDecoder decoder;
  HeaderBlockReader reader;
  ASSERT_EQ(reader.begin(decoder, 1, "", false, 0), HeaderBlockReader::Step::more);
  size_t frames = 1;
  HeaderBlockReader::Step step = HeaderBlockReader::Step::more;
  // The cap on frames ends the loop if the reader never gives up; the checks below then fail
  // instead of the test hanging.
  while (step == HeaderBlockReader::Step::more && frames < 10'000'000) {
    step = reader.next(decoder, "", false, 0);
    ++frames;
  }
  EXPECT_EQ(step, HeaderBlockReader::Step::failed);
  EXPECT_EQ(reader.failure(), ErrorCode::enhanceYourCalm);
  // Empty fragments still cost their frame header, the opening HEADERS frame included, so the
  // reader fails at the first frame whose headers together pass the limit. With a limit of 100 and
  // headers of 9 bytes, that would be frame 100 / 9 + 1 = 12, at 108 bytes.
  EXPECT_EQ(frames, kMaxHeaderBlockBytes / kFrameHeaderSize + 1);
}

TEST(HeaderBlockReader, UndecodableBlockIsACompressionError) {
  HpackDecoder decoder;
  HeaderBlockReader reader;
  // 0x80 is an indexed field with index 0, which HPACK does not allow. Unlike a malformed field
  // this fails the step, as the decoder's state can no longer be relied on for later blocks.
  ASSERT_EQ(reader.begin(decoder, 1, "\x80", true, 1), HeaderBlockReader::Step::failed);
  EXPECT_EQ(reader.failure(), ErrorCode::compressionError);
}

}  // namespace
}  // namespace https::http2
