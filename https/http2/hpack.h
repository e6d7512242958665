// HPACK header compression (RFC 7541) through libnghttp2's header compression
// API: the decoder of a connection's request header blocks and the encoder
// of its response header blocks. Both keep their dynamic table for the life
// of the connection, so blocks must pass through them in wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct nghttp2_hd_inflater;
struct nghttp2_hd_deflater;

namespace https::http2 {

// The dynamic table size of the decoder (the server never announces another).
constexpr size_t kDecoderTableSize = 4096;
// The largest dynamic table the encoder keeps, whatever the client allows.
constexpr size_t kMaxEncoderTableSize = 4096;

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Receives the fields of a header block as they are decoded; the views are
// valid only during the call.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  virtual void onField(std::string_view name, std::string_view value) = 0;
};

class HpackDecoder {
 public:
  HpackDecoder();
  ~HpackDecoder();
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes the next fragment of a header block; `last` marks the block's
  // final fragment. Returns false when the block cannot be decoded, after
  // which the decoder's state is lost (a connection error).
  bool decode(std::string_view fragment, bool last, FieldSink& sink);

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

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
  uint32_t tableSize_ = kDefaultTableSize;
  bool restarted_ = false;
  static constexpr uint32_t kDefaultTableSize = 4096;
};

}  // namespace https::http2
