/*
 * Turns the fragments of one header block into checked request fields while deciding whether a
 * fault costs the stream or the whole connection. begin() resets the per-block state and next()
 * continues it; both go through feed(), which hands the fragment to the HPACK decoder with a
 * Collector that stores fields in headers_. A broken field rule only sets a flag there and
 * decoding goes on, whereas an oversized block or a decoding error returns Step::failed. A
 * non-zero streamId_ marks a block as unfinished, and orderError() relies on that to judge the
 * next frame.
 */
#include "https/http2/header_block.h"

#include <algorithm>

#include "https/http/field_syntax.h"
#include "https/http/header_recycling.h"

namespace https::http2 {
namespace {

enum class Pseudo { method, scheme, authority, path, status, unknown };

Pseudo pseudoKind(std::string_view name) {
  if (name == ":method") return Pseudo::method;
  if (name == ":scheme") return Pseudo::scheme;
  if (name == ":authority") return Pseudo::authority;
  if (name == ":path") return Pseudo::path;
  if (name == ":status") return Pseudo::status;
  return Pseudo::unknown;
}

}  // namespace

bool isValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenByte(c) || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

void DecodedHeaders::clear() {
  method.clear();
  scheme.clear();
  authority.clear();
  path.clear();
  hasPseudo = false;
  recycleFields(fields);
  truncated = false;
  malformed = false;
  storedBytes = 0;
  pastStoreLimit = false;
}

// What a kept field costs beyond its name and value.
constexpr size_t kFieldOverhead = 32;

// Applies the field rules to each decoded field as it comes out of HPACK.
class HeaderBlockReader::Collector final : public FieldSink {
 public:
  explicit Collector(HeaderBlockReader& reader) : r_(reader) {}

  void onField(std::string_view name, std::string_view value) override {
    // Once a field is rejected the rest are dropped here, but the decoder still works through
    // them, since its dynamic table must stay in step with the client's.
    if (!r_.emitting_) return;
    DecodedHeaders& h = r_.headers_;
    bool invalid = !validFieldValue(value);
    const bool pseudo = !name.empty() && name[0] == ':';
    if (pseudo) {
      // Pseudo-header fields must all come before the first regular one.
      if (r_.sawRegular_) invalid = true;
    } else {
      r_.sawRegular_ = true;
      if (!isValidFieldName(name)) invalid = true;
    }
    if (invalid) {
      h.malformed = true;
      r_.emitting_ = false;
      return;
    }
    const size_t cost = kFieldOverhead + name.size() + value.size();
    // Comparing with the room left avoids overflow when the limit is SIZE_MAX. With a limit of 100
    // and 60 bytes stored, 40 remain: a 4-byte name with a 4-byte value costs 40 and is kept, a
    // 5-byte value makes it 41 and ends storing.
    if (cost > r_.storeLimit_ - std::min(h.storedBytes, r_.storeLimit_)) {
      h.pastStoreLimit = true;
      r_.emitting_ = false;
      return;
    }
    h.storedBytes += cost;
    if (!pseudo) {
      addRawField(h.fields, CanonicalFieldName(name).view(), value);
      return;
    }
    std::string* slot = nullptr;
    switch (pseudoKind(name)) {
      case Pseudo::method: slot = &h.method; break;
      case Pseudo::scheme: slot = &h.scheme; break;
      case Pseudo::authority: slot = &h.authority; break;
      case Pseudo::path: slot = &h.path; break;
      case Pseudo::status:  // a response field in a request
      case Pseudo::unknown:
        h.malformed = true;
        r_.emitting_ = false;
        return;
    }
    // The enum's order gives the bit: path is 3, so its mask is 8, and a second :path finds that
    // bit set.
    unsigned bit = 1u << static_cast<unsigned>(pseudoKind(name));
    if ((r_.seenPseudo_ & bit) != 0) {  // repeated
      h.malformed = true;
      r_.emitting_ = false;
      return;
    }
    r_.seenPseudo_ |= bit;
    h.hasPseudo = true;
    slot->assign(value);
  }

  // The decoder counts the list; past its limit no more fields come.
  void onListTooLarge() override {
    if (!r_.emitting_) return;
    r_.headers_.truncated = true;
    r_.emitting_ = false;
  }

 private:
  HeaderBlockReader& r_;
};

std::optional<ErrorCode> HeaderBlockReader::orderError(const FrameHeader& header) const {
  const bool continuation = header.type == static_cast<uint8_t>(FrameType::continuation);
  if (inBlock()) {
    if (!continuation || header.streamId != streamId_) return ErrorCode::protocolError;
  } else if (continuation) {
    return ErrorCode::protocolError;
  }
  return std::nullopt;
}

// The store limit is not reset here, so it has to be set before each block that needs a different
// one.
HeaderBlockReader::Step HeaderBlockReader::begin(HpackDecoder& decoder, uint32_t streamId,
                                                 std::string_view fragment, bool endHeaders,
                                                 size_t frameLength) {
  headers_.clear();
  streamId_ = streamId;
  blockBytes_ = 0;
  sawRegular_ = false;
  emitting_ = true;
  seenPseudo_ = 0;
  return feed(decoder, fragment, endHeaders, frameLength);
}

HeaderBlockReader::Step HeaderBlockReader::next(HpackDecoder& decoder, std::string_view fragment,
                                                bool endHeaders, size_t frameLength) {
  return feed(decoder, fragment, endHeaders, frameLength);
}

HeaderBlockReader::Step HeaderBlockReader::feed(HpackDecoder& decoder, std::string_view fragment,
                                                bool endHeaders, size_t frameLength) {
  // Counted before decoding, so a fragment that passes the limit never reaches the decoder, and
  // even empty frames use up the allowance.
  blockBytes_ += kFrameHeaderSize + frameLength;
  if (blockBytes_ > kMaxHeaderBlockBytes) {
    streamId_ = 0;
    failure_ = ErrorCode::enhanceYourCalm;
    return Step::failed;
  }
  Collector collector(*this);
  bool ok = decoder.decode(fragment, endHeaders, collector);
  if (!ok) {
    streamId_ = 0;
    failure_ = ErrorCode::compressionError;
    return Step::failed;
  }
  if (!endHeaders) return Step::more;
  // This ends the block, so a caller needing the ID must read streamId() before the last fragment
  // goes in.
  streamId_ = 0;
  return Step::complete;
}

}  // namespace https::http2
