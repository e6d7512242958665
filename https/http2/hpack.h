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

  // Fields given without running the deflater (repeats of kept ones), for tests.
  size_t repeatsServed() const { return repeatsServed_; }

  // Frees the dynamic table (an idle connection keeps none). The next block
  // starts with table size updates to 0 and back, which empty the client's
  // table as well, so that both sides start over alike.
  void releaseTable();

 private:
  bool ensureDeflater();
  // Appends one field's representation; false if encoding failed.
  bool deflate(const HeaderField& field, std::string& out);

  // A field whose representation left the dynamic table as it was (found
  // whole in the tables, or a literal that is not indexed, such as
  // "content-length") encodes to the same bytes until anything enters the
  // table, wherever it stands in a block, since only an entry added moves the
  // indexes. Such fields are kept with their bytes and copied out again
  // without the deflater: a server's responses repeat their fields (status,
  // content type, length, the date within a second) block after block.
  static constexpr size_t kKeptFields = 16;
  // Name, value and representation together; longer fields always go to the deflater.
  static constexpr size_t kMaxKeptField = 160;
  struct KeptField {
    uint64_t tableVersion = 0;  // valid while the table is at this version
    uint8_t nameSize = 0;
    uint8_t valueSize = 0;
    uint8_t bytesSize = 0;
    char text[kMaxKeptField];  // name, value, then their representation
  };
  // Blocks repeat their fields in the same order, so the search starts at
  // the slot after the last one found.
  const KeptField* findKept(const HeaderField& field);
  void keep(const HeaderField& field, std::string_view bytes);

  nghttp2_hd_deflater* deflater_ = nullptr;
  std::unique_ptr<uint8_t[]> scratch_;  // what the deflater writes into
  size_t scratchSize_ = 0;
  uint32_t tableSize_ = kDefaultTableSize;
  bool restarted_ = false;
  // Counts the changes that may have altered the dynamic table (an entry
  // added, a size change, a release); a kept field of an older version is
  // stale.
  uint64_t tableVersion_ = 1;
  std::unique_ptr<KeptField[]> kept_;  // while the deflater exists
  size_t nextKept_ = 0;
  size_t probeStart_ = 0;  // where findKept() looks first
  size_t repeatsServed_ = 0;
  static constexpr uint32_t kDefaultTableSize = 4096;
};

}  // namespace https::http2
