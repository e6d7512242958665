// The HPACK decoder of a connection's request header blocks (RFC 7541).
//
// Blocks arrive as fragments cut anywhere (HEADERS, then CONTINUATION
// frames), even inside an integer or a Huffman string; the decoder keeps
// only its place and the bytes of the one field it is reading, never the
// encoded block. It counts the header list of each block as it decodes:
// a field that would pass the list limit is not kept but read past (its
// Huffman code still checked, the dynamic table still updated), and the
// sink hears of it once; later fields of that block are read the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "https/http2/hpack_table.h"
#include "https/http2/huffman.h"

namespace https::http2 {

// The dynamic table size of the decoder (the server never announces another).
constexpr size_t kDecoderTableSize = 4096;
// The largest header list accepted, each field counted as its name, its
// value and 32 bytes: the largest request head (1 MiB) plus 320.
constexpr size_t kMaxHeaderListSize = 1048896;

// Receives the fields of a header block as they are decoded; the views are
// valid only during the call.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  virtual void onField(std::string_view name, std::string_view value) = 0;
  // The block's header list passed the decoder's limit: the field that
  // passed it and the rest of the block are not given to onField.
  virtual void onListTooLarge() {}
};

class HpackDecoder {
 public:
  explicit HpackDecoder(size_t listLimit = kMaxHeaderListSize);
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes the next fragment of a header block; `last` marks the block's
  // final fragment. Returns false when the block cannot be decoded, after
  // which the decoder's state is lost (a connection error).
  bool decode(std::string_view fragment, bool last, FieldSink& sink);

  const DynamicTable& table() const { return table_; }
  // The memory held for the field being read (at most about the list
  // limit, or the table size for a field to be indexed).
  size_t fieldBytesHeld() const { return name_.capacity() + value_.capacity(); }
  // Between header blocks: gives back the field buffers kept from the last
  // ones, for a connection that goes idle.
  void releaseFieldBuffers();

 private:
  // Where the decoder stands: at a representation's first byte, or inside
  // one of its integers or strings.
  enum class Place : uint8_t {
    start,
    indexMore,
    tableSizeMore,
    nameIndexMore,
    nameHead,
    nameLengthMore,
    nameBytes,
    valueHead,
    valueLengthMore,
    valueBytes,
  };
  enum class Result : uint8_t { more, done, failed };

  // An integer with an N-bit prefix (RFC 7541 section 5.1), up to 2^32 - 1.
  struct Integer {
    uint64_t value = 0;
    unsigned shift = 0;
    // The first byte; true when the prefix holds the whole value.
    bool start(uint8_t byte, unsigned prefixBits);
    Result next(uint8_t byte);
  };

  void startBlock();
  bool startRepresentation(uint8_t byte, FieldSink& sink);
  bool integerRead(uint64_t value, FieldSink& sink);
  bool lookup(uint64_t index, HeaderField& field) const;
  bool indexed(uint64_t index, FieldSink& sink);
  bool literalName(uint64_t index);
  bool tableSizeUpdate(uint64_t size);
  bool startString(uint8_t byte, Place more, Place bytes, FieldSink& sink);
  bool stringLength(uint64_t length, Place bytes, FieldSink& sink);
  bool readString(const uint8_t*& in, const uint8_t* end, FieldSink& sink);
  bool readHuffman(const uint8_t* in, size_t n, std::string& target);
  void keep(std::string& target, const char* bytes, size_t n);
  bool stringDone(FieldSink& sink);
  void finishLiteral(FieldSink& sink);
  void deliver(std::string_view name, std::string_view value, FieldSink& sink);
  void closeList(FieldSink& sink);
  size_t holdLimit() const;
  void dropHeld();

  DynamicTable table_;
  const size_t listLimit_;
  bool failed_ = false;

  // The block being decoded.
  bool fieldSeen_ = false;  // table size updates may only come before fields
  bool listOpen_ = true;    // fields still go to the sink
  size_t listRemaining_;

  // The representation being decoded.
  Place place_ = Place::start;
  Integer integer_;
  bool indexing_ = false;  // the field goes into the dynamic table
  bool holding_ = true;    // the field's bytes are kept (it may still be used)
  bool huffman_ = false;
  uint32_t left_ = 0;  // encoded bytes of the string still to come
  HuffmanDecoder huffmanDecoder_;
  std::string name_;
  std::string value_;
};

}  // namespace https::http2
