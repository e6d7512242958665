// The server's frames as short event texts for tests: "headers 1 200 end",
// "data 1 hello", "rst 1 INTERNAL_ERROR", "goaway NO_ERROR", "window 0 5",
// "settings", "settings ack", "ping ack". Header blocks go through the
// caller's decoder, so that its table stays in step with the server's; with
// `withFields`, a HEADERS event is followed by its fields, a line each.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "https/http2/frame.h"
#include "https/http2/hpack.h"

namespace https::http2::testing {

struct Collect final : FieldSink {
  std::vector<std::pair<std::string, std::string>> fields;
  void onField(std::string_view n, std::string_view v) override { fields.emplace_back(n, v); }
};

inline uint32_t big32(std::string_view p, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[at + 3]));
}

inline std::string describeFrame(const FrameHeader& h, std::string_view payload, HpackDecoder& decoder,
                                 bool withFields = false) {
  const std::string id = std::to_string(h.streamId);
  const std::string end = h.has(flags::kEndStream) ? " end" : "";
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::headers: {
      Collect fields;
      decoder.decode(payload, true, fields);
      std::string text = "headers " + id + " " + (fields.fields.empty() ? "" : fields.fields[0].second) + end;
      for (size_t i = 1; withFields && i < fields.fields.size(); ++i) {
        text += "\n" + fields.fields[i].first + ": " + fields.fields[i].second;
      }
      return text;
    }
    case FrameType::data: return "data " + id + " " + std::string(payload) + end;
    case FrameType::rstStream: return "rst " + id + " " + errorCodeName(big32(payload, 0));
    case FrameType::goAway: return "goaway " + errorCodeName(big32(payload, 4));
    case FrameType::windowUpdate: return "window " + id + " " + std::to_string(big32(payload, 0));
    case FrameType::settings: return h.has(flags::kAck) ? "settings ack" : "settings";
    case FrameType::ping: return h.has(flags::kAck) ? "ping ack" : "ping";
    default: return "frame " + std::to_string(h.type);
  }
}

// Every whole frame in `bytes`, described.
inline std::vector<std::string> describeFrames(std::string_view bytes, HpackDecoder& decoder) {
  std::vector<std::string> events;
  while (bytes.size() >= kFrameHeaderSize) {
    FrameHeader h = parseFrameHeader(bytes.data());
    if (bytes.size() < kFrameHeaderSize + h.length) break;
    events.push_back(describeFrame(h, bytes.substr(kFrameHeaderSize, h.length), decoder));
    bytes.remove_prefix(kFrameHeaderSize + h.length);
  }
  return events;
}

}  // namespace https::http2::testing
