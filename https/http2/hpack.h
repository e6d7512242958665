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
#include <vector>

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

  // Blocks given without running the deflater (a repeat of a kept block), for tests.
  size_t repeatsServed() const { return repeatsServed_; }

  // Frees the dynamic table (an idle connection keeps none). The next block
  // starts with table size updates to 0 and back, which empty the client's
  // table as well, so that both sides start over alike.
  void releaseTable();

 private:
  bool ensureDeflater();
  bool deflate(const HeaderField* fields, size_t count, std::string& out);

  // A block all of whose fields were found whole in the tables (indexed
  // representations only) left the dynamic table as it was: until anything
  // enters the table, the same fields encode to the same bytes, so such a
  // block is kept and a repeat is copied out without the deflater. A
  // server's responses repeat their constant fields (status, content type,
  // the date within a second) block after block.
  struct KeptBlock {
    uint64_t tableVersion = 0;  // valid while the table is at this version
    std::string fields;         // the fields as keyFor() writes them
    std::string bytes;
  };
  static constexpr size_t kKeptBlocks = 4;
  static void appendKey(const HeaderField* fields, size_t count, std::string& key);
  static bool onlyIndexed(const uint8_t* block, size_t size);
  KeptBlock* findKept(const HeaderField* fields, size_t count);
  void keep(const HeaderField* fields, size_t count, std::string_view bytes);

  nghttp2_hd_deflater* deflater_ = nullptr;
  std::unique_ptr<uint8_t[]> scratch_;  // what the deflater writes into
  size_t scratchSize_ = 0;
  uint32_t tableSize_ = kDefaultTableSize;
  bool restarted_ = false;
  // Counts the changes that may have altered the dynamic table (a block that
  // was not indexed only, a size change, a release); a kept block of an
  // older version is stale.
  uint64_t tableVersion_ = 1;
  KeptBlock kept_[kKeptBlocks];
  size_t nextKept_ = 0;
  size_t repeatsServed_ = 0;
  static constexpr uint32_t kDefaultTableSize = 4096;
};

}  // namespace https::http2
