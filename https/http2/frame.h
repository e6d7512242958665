// The HTTP/2 frame layer: the 9-byte frame header, the payload of every frame
// type read and checked on its own (lengths, padding, priority fields, the
// stream-0 rules), and the frames the server writes. Pure functions over
// bytes; what a frame means for the connection is decided elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "https/http2/error_code.h"

namespace https::http2 {

enum class FrameType : uint8_t {
  data = 0,
  headers = 1,
  priority = 2,
  rstStream = 3,
  settings = 4,
  pushPromise = 5,
  ping = 6,
  goAway = 7,
  windowUpdate = 8,
  continuation = 9,
};

namespace flags {
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr uint8_t kPriority = 0x20;
}  // namespace flags

constexpr size_t kFrameHeaderSize = 9;
// The largest frame the server accepts (its SETTINGS_MAX_FRAME_SIZE).
constexpr uint32_t kMaxReadFrameSize = 1048576;
// The frame size every peer must accept, and the most a header block frame
// the server writes carries.
constexpr uint32_t kDefaultMaxFrameSize = 16384;
constexpr uint32_t kMaxWindow = 2147483647;

enum class SettingId : uint16_t {
  headerTableSize = 1,
  enablePush = 2,
  maxConcurrentStreams = 3,
  initialWindowSize = 4,
  maxFrameSize = 5,
  maxHeaderListSize = 6,
};

struct FrameHeader {
  uint32_t length = 0;
  uint8_t type = 0;  // FrameType, or an unknown type
  uint8_t flags = 0;
  uint32_t streamId = 0;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

// Reads the 9 header bytes at `p` (the reserved bit of the stream ID is dropped).
FrameHeader parseFrameHeader(const char* p);

struct PriorityFields {
  uint32_t dependency = 0;
  bool exclusive = false;
  uint8_t weight = 15;  // as sent: the weight minus one
};

struct DataFrame {
  std::string_view data;  // without padding
  bool endStream = false;
};
struct HeadersFrame {
  std::string_view fragment;  // header block fragment, without padding
  std::optional<PriorityFields> priority;
  bool endStream = false;
  bool endHeaders = false;
};
struct PriorityFrame {
  PriorityFields priority;
};
struct RstStreamFrame {
  uint32_t code = 0;
};
struct Setting {
  uint16_t id = 0;
  uint32_t value = 0;
};
struct SettingsFrame {
  bool ack = false;
  std::string_view entries;  // 6 bytes each; read with at()
  size_t count() const { return entries.size() / 6; }
  Setting at(size_t i) const;
};
struct PushPromiseFrame {};
struct PingFrame {
  bool ack = false;
  std::string_view opaque;  // 8 bytes
};
struct GoAwayFrame {
  uint32_t lastStreamId = 0;
  uint32_t code = 0;
  std::string_view debugData;
};
struct WindowUpdateFrame {
  uint32_t increment = 0;
};
struct ContinuationFrame {
  std::string_view fragment;
  bool endHeaders = false;
};
struct UnknownFrame {};

using FramePayload =
    std::variant<DataFrame, HeadersFrame, PriorityFrame, RstStreamFrame, SettingsFrame, PushPromiseFrame,
                 PingFrame, GoAwayFrame, WindowUpdateFrame, ContinuationFrame, UnknownFrame>;

// What reading a frame can refuse: the whole connection, or only its stream.
struct FrameError {
  enum class Scope { connection, stream };
  Scope scope = Scope::connection;
  ErrorCode code = ErrorCode::protocolError;
};

struct ParsedFrame {
  FrameHeader header;
  FramePayload payload;
};

// Reads the payload of one frame (`payload` holds exactly header.length
// bytes) and checks what the frame alone tells: its length, padding, flags
// and whether it may stand on stream 0.
std::variant<ParsedFrame, FrameError> parseFrame(const FrameHeader& header, std::string_view payload);

// Writers: each appends one whole frame to `out`.
void appendFrameHeader(std::string& out, uint32_t length, FrameType type, uint8_t flags, uint32_t streamId);
void appendSettings(std::string& out, const std::vector<Setting>& settings);
void appendSettingsAck(std::string& out);
void appendPing(std::string& out, bool ack, std::string_view opaque);
void appendGoAway(std::string& out, uint32_t lastStreamId, ErrorCode code, std::string_view debugData);
void appendRstStream(std::string& out, uint32_t streamId, ErrorCode code);
void appendWindowUpdate(std::string& out, uint32_t streamId, uint32_t increment);
void appendData(std::string& out, uint32_t streamId, std::string_view data, bool endStream);
// A header block as HEADERS followed by CONTINUATION frames of at most
// `maxFragment` bytes each.
void appendHeaderBlock(std::string& out, uint32_t streamId, std::string_view block, bool endStream,
                       size_t maxFragment = kDefaultMaxFrameSize);

// The 24 bytes a client sends before its first frame.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace https::http2
