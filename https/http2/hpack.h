// HPACK header compression (RFC 7541): the decoder of a connection's request
// header blocks (our own, hpack_decoder.h) and the encoder of its response
// header blocks (libnghttp2's header compression API). Both keep their
// dynamic table for the life of the connection, so blocks must pass through
// them in wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "https/http2/hpack_decoder.h"

struct nghttp2_hd_deflater;

namespace https::http2 {

// The largest dynamic table the encoder keeps, whatever the client allows.
constexpr size_t kMaxEncoderTableSize = 4096;

class HpackEncoder {
 public:
  HpackEncoder();
  ~HpackEncoder();
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;

  // Follows the client's SETTINGS_HEADER_TABLE_SIZE (at most kMaxEncoderTableSize).
  bool setTableSize(uint32_t size);

  // Appends the encoded block of `fields` to `out`; false if encoding failed.
  bool encode(const HeaderField* fields, size_t count, std::string& out);

  // Frees the dynamic table (an idle connection keeps none). The next block
  // starts with table size updates to 0 and back, which empty the client's
  // table as well, so that both sides start over alike.
  void releaseTable();

 private:
  bool ensureDeflater();

  nghttp2_hd_deflater* deflater_ = nullptr;
  std::unique_ptr<uint8_t[]> scratch_;  // what the deflater writes into
  size_t scratchSize_ = 0;
  uint32_t tableSize_ = kDefaultTableSize;
  bool restarted_ = false;
  static constexpr uint32_t kDefaultTableSize = 4096;
};

}  // namespace https::http2
