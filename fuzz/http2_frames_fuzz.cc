// The HTTP/2 frame layer over a run of frames as a client might send them.
//
// Invariants:
// - a frame the reader accepts has views that lie inside its payload, and
//   what it takes away (padding, priority fields) accounts for the length
//   exactly;
// - the frames the server can write read back to the same content: SETTINGS
//   entries, PING data, GOAWAY fields, RST_STREAM and WINDOW_UPDATE values,
//   and DATA without padding;
// - a header block written as HEADERS and CONTINUATION frames of at most
//   16384 bytes reads back as the same fragments in order.
#include <string>
#include <variant>

#include "fuzz_check.h"
#include "https/http2/frame.h"

namespace {

namespace h2 = https::http2;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Parses the single frame at the front of `bytes`; the frame must be whole.
h2::ParsedFrame reread(const std::string& bytes) {
  FUZZ_CHECK(bytes.size() >= h2::kFrameHeaderSize);
  h2::FrameHeader header = h2::parseFrameHeader(bytes.data());
  FUZZ_CHECK(bytes.size() == h2::kFrameHeaderSize + header.length);
  auto parsed = h2::parseFrame(header, std::string_view(bytes).substr(h2::kFrameHeaderSize));
  FUZZ_CHECK(std::holds_alternative<h2::ParsedFrame>(parsed));
  return std::get<h2::ParsedFrame>(parsed);
}

void checkFrame(const h2::ParsedFrame& f, std::string_view payload) {
  const h2::FrameHeader& h = f.header;
  if (auto* d = std::get_if<h2::DataFrame>(&f.payload)) {
    FUZZ_CHECK(inside(d->data, payload));
    if (!h.has(h2::flags::kPadded)) FUZZ_CHECK(d->data.size() == payload.size());
    FUZZ_CHECK(d->endStream == h.has(h2::flags::kEndStream));
    if (!h.has(h2::flags::kPadded)) {
      std::string out;
      h2::appendData(out, h.streamId, d->data, d->endStream);
      auto again = std::get<h2::DataFrame>(reread(out).payload);
      FUZZ_CHECK(again.data == d->data && again.endStream == d->endStream);
    }
  } else if (auto* hd = std::get_if<h2::HeadersFrame>(&f.payload)) {
    FUZZ_CHECK(inside(hd->fragment, payload));
    size_t taken = hd->priority ? 5 : 0;
    if (!h.has(h2::flags::kPadded)) FUZZ_CHECK(hd->fragment.size() + taken == payload.size());
    FUZZ_CHECK(hd->priority.has_value() == h.has(h2::flags::kPriority));
  } else if (auto* s = std::get_if<h2::SettingsFrame>(&f.payload)) {
    FUZZ_CHECK(h.streamId == 0);
    FUZZ_CHECK(s->entries.size() % 6 == 0);
    if (s->ack) {
      FUZZ_CHECK(s->count() == 0);
    } else {
      std::vector<h2::Setting> entries;
      for (size_t i = 0; i < s->count(); ++i) entries.push_back(s->at(i));
      std::string out;
      h2::appendSettings(out, entries);
      auto again = std::get<h2::SettingsFrame>(reread(out).payload);
      FUZZ_CHECK(again.entries == s->entries);
    }
  } else if (auto* p = std::get_if<h2::PingFrame>(&f.payload)) {
    FUZZ_CHECK(h.streamId == 0 && p->opaque.size() == 8);
    std::string out;
    h2::appendPing(out, p->ack, p->opaque);
    auto again = std::get<h2::PingFrame>(reread(out).payload);
    FUZZ_CHECK(again.opaque == p->opaque && again.ack == p->ack);
  } else if (auto* g = std::get_if<h2::GoAwayFrame>(&f.payload)) {
    FUZZ_CHECK(inside(g->debugData, payload));
    std::string out;
    h2::appendGoAway(out, g->lastStreamId, static_cast<h2::ErrorCode>(g->code), g->debugData);
    auto again = std::get<h2::GoAwayFrame>(reread(out).payload);
    FUZZ_CHECK(again.lastStreamId == g->lastStreamId && again.code == g->code &&
               again.debugData == g->debugData);
  } else if (auto* r = std::get_if<h2::RstStreamFrame>(&f.payload)) {
    FUZZ_CHECK(h.streamId != 0);
    std::string out;
    h2::appendRstStream(out, h.streamId, static_cast<h2::ErrorCode>(r->code));
    FUZZ_CHECK(std::get<h2::RstStreamFrame>(reread(out).payload).code == r->code);
  } else if (auto* w = std::get_if<h2::WindowUpdateFrame>(&f.payload)) {
    FUZZ_CHECK(w->increment <= h2::kMaxWindow);
    std::string out;
    h2::appendWindowUpdate(out, h.streamId, w->increment);
    auto again = reread(out);
    FUZZ_CHECK(std::get<h2::WindowUpdateFrame>(again.payload).increment == w->increment);
  } else if (auto* c = std::get_if<h2::ContinuationFrame>(&f.payload)) {
    FUZZ_CHECK(c->fragment.size() == payload.size());
    FUZZ_CHECK(c->endHeaders == h.has(h2::flags::kEndHeaders));
  }
}

// Writes `block` as a header block and reads its fragments back.
void checkHeaderBlock(std::string_view block) {
  std::string out;
  h2::appendHeaderBlock(out, 1, block, true);
  std::string joined;
  size_t at = 0;
  bool first = true;
  bool ended = false;
  while (at < out.size()) {
    FUZZ_CHECK(!ended);
    h2::FrameHeader header = h2::parseFrameHeader(out.data() + at);
    FUZZ_CHECK(header.length <= h2::kDefaultMaxFrameSize);
    auto parsed =
        h2::parseFrame(header, std::string_view(out).substr(at + h2::kFrameHeaderSize, header.length));
    FUZZ_CHECK(std::holds_alternative<h2::ParsedFrame>(parsed));
    const auto& frame = std::get<h2::ParsedFrame>(parsed);
    if (first) {
      const auto& hd = std::get<h2::HeadersFrame>(frame.payload);
      FUZZ_CHECK(hd.endStream);
      joined += hd.fragment;
      ended = hd.endHeaders;
    } else {
      const auto& c = std::get<h2::ContinuationFrame>(frame.payload);
      joined += c.fragment;
      ended = c.endHeaders;
    }
    first = false;
    at += h2::kFrameHeaderSize + header.length;
  }
  FUZZ_CHECK(ended);
  FUZZ_CHECK(joined == block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  if (!rest.empty() && (rest[0] & 0x80) != 0) {
    // Header blocks longer than one frame: repeat the input to pass 16384 bytes.
    std::string block;
    const size_t times = static_cast<unsigned char>(rest[0]) & 0x7f;
    for (size_t i = 0; i <= times * 8; ++i) block += rest.substr(1);
    checkHeaderBlock(block);
    return 0;
  }
  while (rest.size() >= h2::kFrameHeaderSize) {
    h2::FrameHeader header = h2::parseFrameHeader(rest.data());
    if (header.length > h2::kMaxReadFrameSize) break;
    if (rest.size() < h2::kFrameHeaderSize + header.length) break;
    std::string_view payload = rest.substr(h2::kFrameHeaderSize, header.length);
    auto parsed = h2::parseFrame(header, payload);
    if (auto* frame = std::get_if<h2::ParsedFrame>(&parsed)) checkFrame(*frame, payload);
    rest.remove_prefix(h2::kFrameHeaderSize + header.length);
  }
  return 0;
}
