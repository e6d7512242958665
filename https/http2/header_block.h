// Reading one request header block: HEADERS and its CONTINUATION frames are
// decoded fragment by fragment as they arrive (nothing of the encoded block
// is held), the decoder counts the fields against the header list limit
// (kMaxHeaderListSize), and they are checked for the rules of HTTP/2 field
// names, values and pseudo-header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "https/http/header.h"
#include "https/http2/error_code.h"
#include "https/http2/frame.h"
#include "https/http2/hpack.h"

namespace https::http2 {

// The most encoded bytes (frame headers included) one header block may
// take before the connection is given up: twice the list limit, so that a
// list just over the limit still gets its 431 answer, while an endless run
// of CONTINUATION frames does not keep the connection busy forever.
constexpr size_t kMaxHeaderBlockBytes = 2 * kMaxHeaderListSize;

// The fields of one decoded header block.
struct DecodedHeaders {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  bool hasPseudo = false;       // any pseudo-header field was sent
  Header fields;                // regular fields, names in canonical form
  bool truncated = false;       // the list passed kMaxHeaderListSize; later fields dropped
  bool malformed = false;       // a field broke the rules; the stream is refused
  size_t storedBytes = 0;       // of the fields kept, counted as in held_header_bytes.h
  bool pastStoreLimit = false;  // more would have been kept than the reader's store limit

  void clear();
};

class HeaderBlockReader {
 public:
  // Whether CONTINUATION frames of a block are awaited, and for which stream.
  bool inBlock() const { return streamId_ != 0; }
  uint32_t streamId() const { return streamId_; }

  // The connection error for a frame that breaks the order of header block
  // frames: anything but a CONTINUATION of the same stream while a block is
  // open, or a CONTINUATION outside of one.
  std::optional<ErrorCode> orderError(const FrameHeader& header) const;

  enum class Step { more, complete, failed };

  // Starts a block with the fragment of a HEADERS frame; continues it with
  // the fragment of a CONTINUATION. `failed` comes with failure().
  Step begin(HpackDecoder& decoder, uint32_t streamId, std::string_view fragment, bool endHeaders,
             size_t frameLength);
  Step next(HpackDecoder& decoder, std::string_view fragment, bool endHeaders, size_t frameLength);

  ErrorCode failure() const { return failure_; }

  // The field bytes the next block may keep (counted as storedBytes); past
  // them it keeps no more and is marked pastStoreLimit. A block that could
  // not be held anyway is then decoded without being stored.
  void setStoreLimit(size_t bytes) { storeLimit_ = bytes; }

  // The block just completed; valid until the next begin().
  DecodedHeaders& headers() { return headers_; }

 private:
  class Collector;
  Step feed(HpackDecoder& decoder, std::string_view fragment, bool endHeaders, size_t frameLength);

  uint32_t streamId_ = 0;
  size_t blockBytes_ = 0;
  bool sawRegular_ = false;
  bool emitting_ = true;
  unsigned seenPseudo_ = 0;  // one bit per pseudo-header kind
  size_t storeLimit_ = SIZE_MAX;
  ErrorCode failure_ = ErrorCode::noError;
  DecodedHeaders headers_;
};

// Field names that may be sent in HTTP/2: non-empty tokens without
// upper-case letters.
bool isValidFieldName(std::string_view name);

}  // namespace https::http2
