/*
 * Translates between raw bytes and frame structs in both directions, keeping no state between
 * calls. For reading, parseFrameHeader() decodes the fixed header, then parseFrame() picks a
 * parser by type, which yields either the typed payload or an error scoped to the connection or to
 * one stream. Parsed payloads are views into the caller's bytes, so those bytes must outlive the
 * frame. For writing, the append functions put a header and then its payload at the end of a
 * string, so successive calls queue frames in call order.
 */
#include "https/http2/frame.h"

namespace https::http2 {
namespace {

// Reads four bytes in network order; the caller must have checked that they exist. Going through
// unsigned char keeps a byte such as 0xff from being sign-extended and spoiling the higher bits.
uint32_t read32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void append32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

FrameError connectionError(ErrorCode code) { return {FrameError::Scope::connection, code}; }
FrameError streamError(ErrorCode code) { return {FrameError::Scope::stream, code}; }

// Removes the padding of a PADDED frame: the pad length byte in front and
// that many bytes at the end. Padding that covers the whole payload is a
// connection error.
bool stripPadding(const FrameHeader& h, std::string_view& payload) {
  if (!h.has(flags::kPadded)) return true;
  if (payload.empty()) return false;
  // The pad length is compared with what remains after its own byte. With a 5-byte payload, a pad
  // of 4 leaves empty content and is accepted, while 5 is refused.
  size_t pad = static_cast<unsigned char>(payload[0]);
  payload.remove_prefix(1);
  if (pad > payload.size()) return false;
  payload.remove_suffix(pad);
  return true;
}

// Needs five readable bytes at `p`. The first four share one number: 0x80000003 means exclusive
// with dependency 3. The fifth is the weight, kept as sent.
PriorityFields readPriority(const char* p) {
  uint32_t v = read32(p);
  PriorityFields f;
  f.exclusive = (v & 0x80000000u) != 0;
  f.dependency = v & 0x7fffffffu;
  f.weight = static_cast<uint8_t>(p[4]);
  return f;
}

using Parsed = std::variant<ParsedFrame, FrameError>;

Parsed parsed(const FrameHeader& h, FramePayload payload) { return ParsedFrame{h, std::move(payload)}; }

Parsed parseData(const FrameHeader& h, std::string_view p) {
  if (h.streamId == 0) return connectionError(ErrorCode::protocolError);
  if (!stripPadding(h, p)) return connectionError(ErrorCode::protocolError);
  // `p` has lost its padding by now, but the header passed on still holds the full length, so code
  // that accounts for the padded size must use header.length and not data.size().
  return parsed(h, DataFrame{p, h.has(flags::kEndStream)});
}

Parsed parseHeaders(const FrameHeader& h, std::string_view p) {
  if (h.streamId == 0) return connectionError(ErrorCode::protocolError);
  if (!stripPadding(h, p)) return connectionError(ErrorCode::protocolError);
  HeadersFrame f;
  // The priority fields stand between the pad length byte and the fragment, so padding has to be
  // stripped first. The size check then counts only bytes that are not padding.
  if (h.has(flags::kPriority)) {
    if (p.size() < 5) return connectionError(ErrorCode::frameSizeError);
    f.priority = readPriority(p.data());
    p.remove_prefix(5);
  }
  f.fragment = p;
  f.endStream = h.has(flags::kEndStream);
  f.endHeaders = h.has(flags::kEndHeaders);
  return parsed(h, f);
}

Parsed parsePriority(const FrameHeader& h, std::string_view p) {
  if (h.streamId == 0) return connectionError(ErrorCode::protocolError);
  // A wrong length is an error of the stream alone here, whereas the other fixed-size frames fail
  // the connection for it.
  if (p.size() != 5) return streamError(ErrorCode::frameSizeError);
  return parsed(h, PriorityFrame{readPriority(p.data())});
}

Parsed parseRstStream(const FrameHeader& h, std::string_view p) {
  // The size is tested before the stream ID, so a frame that is wrong in both ways reports
  // frameSizeError.
  if (p.size() != 4) return connectionError(ErrorCode::frameSizeError);
  if (h.streamId == 0) return connectionError(ErrorCode::protocolError);
  return parsed(h, RstStreamFrame{read32(p.data())});
}

Parsed parseSettings(const FrameHeader& h, std::string_view p) {
  if (h.streamId != 0) return connectionError(ErrorCode::protocolError);
  const bool ack = h.has(flags::kAck);
  if (ack && !p.empty()) return connectionError(ErrorCode::frameSizeError);
  // An empty list passes, since 0 is a multiple of 6. Refusing partial entries here is what lets
  // count() and at() work without checks of their own.
  if (p.size() % 6 != 0) return connectionError(ErrorCode::frameSizeError);
  return parsed(h, SettingsFrame{ack, p});
}

Parsed parsePing(const FrameHeader& h, std::string_view p) {
  if (p.size() != 8) return connectionError(ErrorCode::frameSizeError);
  if (h.streamId != 0) return connectionError(ErrorCode::protocolError);
  return parsed(h, PingFrame{h.has(flags::kAck), p});
}

Parsed parseGoAway(const FrameHeader& h, std::string_view p) {
  if (h.streamId != 0) return connectionError(ErrorCode::protocolError);
  if (p.size() < 8) return connectionError(ErrorCode::frameSizeError);
  // The top bit of the stream ID is reserved and dropped. With exactly 8 bytes, substr(8) is valid
  // and gives empty debug data.
  return parsed(h, GoAwayFrame{read32(p.data()) & 0x7fffffffu, read32(p.data() + 4), p.substr(8)});
}

Parsed parseWindowUpdate(const FrameHeader& h, std::string_view p) {
  if (p.size() != 4) return connectionError(ErrorCode::frameSizeError);
  // The reserved bit goes before the zero test, so 0x80000000 also counts as an increment of 0.
  // The stream ID then decides whether the connection or just one stream fails.
  uint32_t increment = read32(p.data()) & 0x7fffffffu;
  if (increment == 0) {
    return h.streamId == 0 ? connectionError(ErrorCode::protocolError)
                           : streamError(ErrorCode::protocolError);
  }
  return parsed(h, WindowUpdateFrame{increment});
}

Parsed parseContinuation(const FrameHeader& h, std::string_view p) {
  if (h.streamId == 0) return connectionError(ErrorCode::protocolError);
  return parsed(h, ContinuationFrame{p, h.has(flags::kEndHeaders)});
}

}  // namespace

// Reads nine bytes without a length check and sets no limit on the 24-bit length; comparing it
// with the accepted maximum is up to the caller. The bytes 00 40 00 give a length of 16384.
FrameHeader parseFrameHeader(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  FrameHeader h;
  h.length = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | uint32_t{b[2]};
  h.type = b[3];
  h.flags = b[4];
  h.streamId = read32(p + 5) & 0x7fffffffu;
  return h;
}

// Does no bounds check: `i` must be below count(). Entry 2 starts at byte 12, with the ID in two
// bytes and the value in the next four.
Setting SettingsFrame::at(size_t i) const {
  const char* p = entries.data() + i * 6;
  auto b = reinterpret_cast<const unsigned char*>(p);
  return Setting{static_cast<uint16_t>((b[0] << 8) | b[1]), read32(p + 2)};
}

std::variant<ParsedFrame, FrameError> parseFrame(const FrameHeader& header, std::string_view payload) {
  switch (static_cast<FrameType>(header.type)) {
    case FrameType::data: return parseData(header, payload);
    case FrameType::headers: return parseHeaders(header, payload);
    case FrameType::priority: return parsePriority(header, payload);
    case FrameType::rstStream: return parseRstStream(header, payload);
    case FrameType::settings: return parseSettings(header, payload);
    // The payload is not looked at; the caller only learns that such a frame came.
    case FrameType::pushPromise: return parsed(header, PushPromiseFrame{});
    case FrameType::ping: return parsePing(header, payload);
    case FrameType::goAway: return parseGoAway(header, payload);
    case FrameType::windowUpdate: return parseWindowUpdate(header, payload);
    case FrameType::continuation: return parseContinuation(header, payload);
  }
  // Types outside the enum match no case and end here as a valid frame rather than an error, so
  // the caller can skip them.
  return parsed(header, UnknownFrame{});
}

// Only the low 24 bits of `length` are written, so it must stay below 16777216. The stream ID is
// written unmasked, so its top bit must already be clear.
void appendFrameHeader(std::string& out, uint32_t length, FrameType type, uint8_t flags, uint32_t streamId) {
  char b[kFrameHeaderSize] = {
      static_cast<char>(length >> 16),   static_cast<char>(length >> 8),   static_cast<char>(length),
      static_cast<char>(type),           static_cast<char>(flags),         static_cast<char>(streamId >> 24),
      static_cast<char>(streamId >> 16), static_cast<char>(streamId >> 8), static_cast<char>(streamId),
  };
  out.append(b, kFrameHeaderSize);
}

void appendSettings(std::string& out, const std::vector<Setting>& settings) {
  appendFrameHeader(out, static_cast<uint32_t>(settings.size() * 6), FrameType::settings, 0, 0);
  for (const Setting& s : settings) {
    out += static_cast<char>(s.id >> 8);
    out += static_cast<char>(s.id);
    append32(out, s.value);
  }
}

void appendSettingsAck(std::string& out) { appendFrameHeader(out, 0, FrameType::settings, flags::kAck, 0); }

void appendPing(std::string& out, bool ack, std::string_view opaque) {
  appendFrameHeader(out, 8, FrameType::ping, ack ? flags::kAck : 0, 0);
  // The payload must match the 8 bytes announced in the header: longer input is cut and shorter
  // input is filled with zeros, so 3 bytes get 5 zeros after them.
  out.append(opaque.substr(0, 8));
  out.append(8 - std::min<size_t>(8, opaque.size()), '\0');
}

void appendGoAway(std::string& out, uint32_t lastStreamId, ErrorCode code, std::string_view debugData) {
  appendFrameHeader(out, static_cast<uint32_t>(8 + debugData.size()), FrameType::goAway, 0, 0);
  append32(out, lastStreamId & 0x7fffffffu);
  append32(out, static_cast<uint32_t>(code));
  out.append(debugData);
}

void appendRstStream(std::string& out, uint32_t streamId, ErrorCode code) {
  appendFrameHeader(out, 4, FrameType::rstStream, 0, streamId);
  append32(out, static_cast<uint32_t>(code));
}

void appendWindowUpdate(std::string& out, uint32_t streamId, uint32_t increment) {
  appendFrameHeader(out, 4, FrameType::windowUpdate, 0, streamId);
  append32(out, increment & 0x7fffffffu);
}

// Writes one frame whatever the size; splitting data to fit the peer's frame size and window is
// left to the caller.
void appendData(std::string& out, uint32_t streamId, std::string_view data, bool endStream) {
  appendFrameHeader(out, static_cast<uint32_t>(data.size()), FrameType::data,
                    endStream ? flags::kEndStream : 0, streamId);
  out.append(data);
}

void appendHeaderBlock(std::string& out, uint32_t streamId, std::string_view block, bool endStream,
                       size_t maxFragment) {
  bool first = true;
  // The body runs at least once, so an empty block still produces a HEADERS frame that can carry
  // both end flags. `maxFragment` must not be 0, or the block would never shrink.
  do {
    std::string_view fragment = block.substr(0, maxFragment);
    block.remove_prefix(fragment.size());
    // The end of the headers is marked on the last frame, but the end of the stream on the first,
    // because CONTINUATION has no such flag. A block of 40000 bytes at 16384 gives fragments of
    // 16384, 16384 and 7232.
    uint8_t f = block.empty() ? flags::kEndHeaders : 0;
    if (first && endStream) f |= flags::kEndStream;
    appendFrameHeader(out, static_cast<uint32_t>(fragment.size()),
                      first ? FrameType::headers : FrameType::continuation, f, streamId);
    out.append(fragment);
    first = false;
  } while (!block.empty());
}

}  // namespace https::http2
