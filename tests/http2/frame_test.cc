// The frame layer over hand-made frames: what each frame type reads to, and
// what it refuses, and the bytes of the frames the server writes.
#include "https/http2/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace https::http2 {
namespace {

// Builds frames by hand and checks the frame layer against them in both directions. This helper
// writes the nine header bytes, high byte first, then the payload; it takes the length separately,
// so a header can claim bytes that are not there. The reading tests give such bytes to
// parseFrameHeader and pass what follows the header to parseFrame, whose result holds either a
// ParsedFrame or a FrameError. The writing tests collect what the append functions produce and
// compare it with frames from this same helper, so a change to it touches both halves.
std::string frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(stream >> 24);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out.append(payload);
  return out;
}
// Takes the length from the payload, so that header and body agree. Wrong lengths in the tables
// therefore come from payloads of a wrong size, such as five bytes for RST_STREAM.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  return frame(static_cast<uint32_t>(payload.size()), type, flags, stream, payload);
}

using S = std::string;

TEST(FrameHeader, ReadsLengthTypeFlagsAndStreamWithoutReservedBit) {
  // The payload is empty although the length says 0x123456: the test reads no further than the
  // header. Three different length bytes would show a swapped order, and the top bit of 0x80000007
  // must be dropped to leave stream 7.
  S bytes = frame(0x123456, 0xfe, 0xab, 0x80000007u, "");
  FrameHeader h = parseFrameHeader(bytes.data());
  EXPECT_EQ(h.length, 0x123456u);
  EXPECT_EQ(h.type, 0xfe);
  EXPECT_EQ(h.flags, 0xab);
  EXPECT_EQ(h.streamId, 7u);
}

// Frames that the layer refuses on their own bytes.
struct Refused {
  // The whole frame, header included; the test cuts the header off before parseFrame.
  S bytes;
  // Whether the error ends the connection or just the stream. The same code occurs with either
  // scope, so the test compares both.
  FrameError::Scope scope;
  ErrorCode code;
};

class RefusedFrames : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedFrames, GiveTheirError) {
  const Refused& c = GetParam();
  FrameHeader h = parseFrameHeader(c.bytes.data());
  auto result = parseFrame(h, std::string_view(c.bytes).substr(kFrameHeaderSize));
  // Ends the case here if the frame was accepted, since std::get on the wrong alternative would
  // throw instead of giving a plain failure.
  ASSERT_TRUE(std::holds_alternative<FrameError>(result));
  EXPECT_EQ(std::get<FrameError>(result).scope, c.scope);
  EXPECT_EQ(std::get<FrameError>(result).code, c.code);
}

constexpr auto kConn = FrameError::Scope::connection;
constexpr auto kStream = FrameError::Scope::stream;

// A wrong PRIORITY length costs just the stream, while a wrong length of RST_STREAM, SETTINGS,
// PING, GOAWAY or WINDOW_UPDATE costs the connection. A zero window increment is judged by where
// it arrives: stream 0 makes it a connection error, stream 5 a stream error. In the first padding
// row the pad length says 3 but two bytes follow. SETTINGS entries take six bytes, so seven cannot
// be split into entries, and an acknowledgement must be empty, so even six are refused there.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFrames,
    ::testing::Values(
        Refused{frame(0, 0, 0, "abc"), kConn, ErrorCode::protocolError},  // DATA on stream 0
        Refused{frame(0, flags::kPadded, 1,
                      S("\x03"
                        "ab",
                        3)),
                kConn, ErrorCode::protocolError},                                   // pad > rest
        Refused{frame(0, flags::kPadded, 1, ""), kConn, ErrorCode::protocolError},  // no pad length byte
        Refused{frame(1, flags::kEndHeaders, 0, "\x82"), kConn, ErrorCode::protocolError},  // HEADERS on 0
        Refused{frame(1, flags::kPriority, 1, "\x00\x00"), kConn, ErrorCode::frameSizeError},
        Refused{frame(1, flags::kPadded, 1, S("\x05\x82", 2)), kConn, ErrorCode::protocolError},
        Refused{frame(2, 0, 0, S(5, '\0')), kConn, ErrorCode::protocolError},  // PRIORITY on 0
        Refused{frame(2, 0, 1, S(4, '\0')), kStream, ErrorCode::frameSizeError},
        Refused{frame(3, 0, 1, S(5, '\0')), kConn, ErrorCode::frameSizeError},  // RST_STREAM length
        Refused{frame(3, 0, 0, S(4, '\0')), kConn, ErrorCode::protocolError},
        Refused{frame(4, 0, 1, ""), kConn, ErrorCode::protocolError},  // SETTINGS on a stream
        Refused{frame(4, flags::kAck, 0, S(6, '\0')), kConn, ErrorCode::frameSizeError},
        Refused{frame(4, 0, 0, S(7, '\0')), kConn, ErrorCode::frameSizeError},
        Refused{frame(6, 0, 0, S(7, '\0')), kConn, ErrorCode::frameSizeError},  // PING length
        Refused{frame(6, 0, 3, S(8, '\0')), kConn, ErrorCode::protocolError},
        Refused{frame(7, 0, 0, S(7, '\0')), kConn, ErrorCode::frameSizeError},  // GOAWAY length
        Refused{frame(7, 0, 1, S(8, '\0')), kConn, ErrorCode::protocolError},
        Refused{frame(8, 0, 0, S(3, '\0')), kConn, ErrorCode::frameSizeError},  // WINDOW_UPDATE length
        Refused{frame(8, 0, 0, S(4, '\0')), kConn, ErrorCode::protocolError},   // increment 0 on 0
        Refused{frame(8, 0, 5, S("\x80\x00\x00\x00", 4)), kStream,
                ErrorCode::protocolError},  // only the reserved bit
        Refused{frame(9, flags::kEndHeaders, 0, "\x82"), kConn, ErrorCode::protocolError}));

TEST(Frames, DataWithPaddingKeepsOnlyTheData) {
  // Eight bytes: the pad length 2, five of data, two of padding. The explicit size is needed
  // because a string made from a bare literal stops at its first zero byte.
  S bytes = frame(0, flags::kPadded | flags::kEndStream, 3, S("\x02hello\0\0", 8));
  auto r = parseFrame(parseFrameHeader(bytes.data()), std::string_view(bytes).substr(9));
  const auto& d = std::get<DataFrame>(std::get<ParsedFrame>(r).payload);
  EXPECT_EQ(d.data, "hello");
  EXPECT_TRUE(d.endStream);
}

TEST(Frames, HeadersWithPaddingAndPriority) {
  // In wire order: pad length 1, four bytes of dependency, the weight, two bytes of fragment, one
  // of padding. The dependency's top bit is the exclusive flag, so 0x80000005 reads as exclusive
  // and stream 5.
  S payload = S("\x01", 1) + S("\x80\x00\x00\x05", 4) + S("\x10", 1) + "\x82\x84" + S("\0", 1);
  S bytes = frame(1, flags::kPadded | flags::kPriority | flags::kEndHeaders, 7, payload);
  auto r = parseFrame(parseFrameHeader(bytes.data()), std::string_view(bytes).substr(9));
  const auto& h = std::get<HeadersFrame>(std::get<ParsedFrame>(r).payload);
  EXPECT_EQ(h.fragment, "\x82\x84");
  ASSERT_TRUE(h.priority.has_value());
  EXPECT_TRUE(h.priority->exclusive);
  EXPECT_EQ(h.priority->dependency, 5u);
  // The weight stays the byte from the wire; the parser does not add the one that HTTP/2 counts on
  // top of it.
  EXPECT_EQ(h.priority->weight, 0x10);
  EXPECT_TRUE(h.endHeaders);
  EXPECT_FALSE(h.endStream);
}

TEST(Frames, SettingsEntriesInOrder) {
  // Two entries of six bytes, an id of two and a value of four: 0x00010000 is 65536, and
  // 0xffffffff must come through with no bit masked off, unlike stream ids and increments.
  S bytes = frame(4, 0, 0, S("\x00\x04\x00\x01\x00\x00\x00\x09\xff\xff\xff\xff", 12));
  auto r = parseFrame(parseFrameHeader(bytes.data()), std::string_view(bytes).substr(9));
  const auto& s = std::get<SettingsFrame>(std::get<ParsedFrame>(r).payload);
  ASSERT_EQ(s.count(), 2u);
  EXPECT_EQ(s.at(0).id, 4);
  EXPECT_EQ(s.at(0).value, 65536u);
  EXPECT_EQ(s.at(1).id, 9);
  EXPECT_EQ(s.at(1).value, 0xffffffffu);
}

TEST(Frames, GoAwayWindowUpdateRstAndUnknown) {
  // Four bytes of last stream, four of error code, the rest debug data: 4 + 4 + 5 = 13. The
  // reserved bit of 0x80000003 is dropped to give 3. The literal is split because the hex escape
  // would otherwise take in the "deb" of "debug".
  S g = frame(7, 0, 0,
              S("\x80\x00\x00\x03\x00\x00\x00\x0b"
                "debug",
                13));
  auto parsedGoAway = parseFrame(parseFrameHeader(g.data()), std::string_view(g).substr(9));
  const auto& goAway = std::get<GoAwayFrame>(std::get<ParsedFrame>(parsedGoAway).payload);
  EXPECT_EQ(goAway.lastStreamId, 3u);
  EXPECT_EQ(goAway.code, 11u);
  EXPECT_EQ(goAway.debugData, "debug");

  // The reserved top bit is masked, so 0xffffffff gives the largest increment, 0x7fffffff, and is
  // no error.
  S w = frame(8, 0, 1, S("\xff\xff\xff\xff", 4));
  auto parsedUpdate = parseFrame(parseFrameHeader(w.data()), std::string_view(w).substr(9));
  const auto& update = std::get<WindowUpdateFrame>(std::get<ParsedFrame>(parsedUpdate).payload);
  EXPECT_EQ(update.increment, 0x7fffffffu);

  // A type the layer does not know is no error, whatever its flags; it parses to UnknownFrame, so
  // that the caller can pass over it.
  S u = frame(0x42, 0xff, 0, "whatever");
  EXPECT_TRUE(std::holds_alternative<UnknownFrame>(
      std::get<ParsedFrame>(parseFrame(parseFrameHeader(u.data()), std::string_view(u).substr(9))).payload));
}

struct Written {
  S got;
  S want;
};

class WrittenFrames : public ::testing::TestWithParam<Written> {};

// Compares raw bytes without the parser, so a mistake shared by reading and writing cannot hide
// here.
TEST_P(WrittenFrames, AreTheseBytes) { EXPECT_EQ(GetParam().got, GetParam().want); }

// Runs one append function on an empty string. The parameter is a plain function pointer, so the
// lambdas in the table must not capture anything.
S written(void (*write)(std::string&)) {
  S out;
  write(out);
  return out;
}

// Flags are written as numbers: 1 is END_STREAM or ACK, 4 is END_HEADERS, and 5 is both for a
// block that fits one frame. The last argument of appendHeaderBlock caps the fragment: seven bytes
// at 3 give "abc", "def" and "g", with END_HEADERS on the last frame. END_STREAM belongs to the
// HEADERS frame, even when CONTINUATION follows. Six bytes at 3 end with "def", with no empty
// frame after it.
INSTANTIATE_TEST_SUITE_P(
    Table, WrittenFrames,
    ::testing::Values(
        Written{written([](S& o) {
                  // Entries are written in the order given: 1048576 is 0x00100000, 250 is 0xfa and
                  // 1048896 is 0x00100140.
                  appendSettings(o, {{5, 1048576}, {3, 250}, {6, 1048896}});
                }),
                frame(4, 0, 0,
                      S("\x00\x05\x00\x10\x00\x00\x00\x03\x00\x00\x00\xfa\x00\x06\x00\x10\x01\x40", 18))},
        Written{written([](S& o) { appendSettingsAck(o); }), frame(4, 1, 0, "")},
        Written{written([](S& o) { appendPing(o, true, "12345678"); }), frame(6, 1, 0, "12345678")},
        Written{
            written([](S& o) { appendGoAway(o, 0, ErrorCode::inadequateSecurity, "TLS version too low"); }),
            frame(7, 0, 0, S("\0\0\0\0\0\0\0\x0c", 8) + "TLS version too low")},
        Written{written([](S& o) { appendRstStream(o, 9, ErrorCode::refusedStream); }),
                frame(3, 0, 9, S("\0\0\0\x07", 4))},
        Written{written([](S& o) { appendWindowUpdate(o, 0, 65535); }), frame(8, 0, 0, S("\0\0\xff\xff", 4))},
        Written{written([](S& o) { appendData(o, 1, "body", true); }), frame(0, 1, 1, "body")},
        Written{written([](S& o) { appendHeaderBlock(o, 3, "\x88", true); }), frame(1, 5, 3, "\x88")},
        Written{written([](S& o) { appendHeaderBlock(o, 3, "abcdefg", false, 3); }),
                frame(1, 0, 3, "abc") + frame(9, 0, 3, "def") + frame(9, 4, 3, "g")},
        Written{written([](S& o) { appendHeaderBlock(o, 5, "abcdef", true, 3); }),
                frame(1, 1, 5, "abc") + frame(9, 4, 5, "def")}));

TEST(ErrorCodes, NamesAndUnknownCodes) {
  EXPECT_EQ(errorCodeName(ErrorCode::noError), "NO_ERROR");
  EXPECT_EQ(errorCodeName(ErrorCode::enhanceYourCalm), "ENHANCE_YOUR_CALM");
  EXPECT_EQ(errorCodeName(ErrorCode::http11Required), "HTTP_1_1_REQUIRED");
  // A plain number is accepted too, and a code without a name is still shown, in hexadecimal.
  EXPECT_EQ(errorCodeName(0xe), "unknown error code 0xe");
}

}  // namespace
}  // namespace https::http2
