#include "https/http2/hpack_decoder.h"

#include <algorithm>

namespace https::http2 {
namespace {

// Huffman strings are decoded through a buffer on the stack in pieces of
// this many encoded bytes, so that a field is checked against what may be
// held before it grows.
constexpr size_t kHuffmanPiece = 1024;
constexpr size_t kHuffmanRoom = (30 + 8 * kHuffmanPiece) / 5 + 8;
// A field buffer that grew past this is given back after its field, so that
// one large field does not stay with the connection.
constexpr size_t kKeptCapacity = 16384;

void release(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
  s.clear();
}

}  // namespace

bool HpackDecoder::Integer::start(uint8_t byte, unsigned prefixBits) {
  const unsigned max = (1u << prefixBits) - 1;
  value = byte & max;
  shift = 0;
  return value < max;
}

HpackDecoder::Result HpackDecoder::Integer::next(uint8_t byte) {
  if (shift > 28) return Result::failed;  // 2^32 needs no sixth byte
  value += static_cast<uint64_t>(byte & 0x7f) << shift;
  if (value > UINT32_MAX) return Result::failed;
  shift += 7;
  return (byte & 0x80) != 0 ? Result::more : Result::done;
}

HpackDecoder::HpackDecoder(size_t listLimit)
    : table_(kDecoderTableSize), listLimit_(listLimit), listRemaining_(listLimit) {}

void HpackDecoder::releaseFieldBuffers() {
  if (place_ != Place::start) return;
  std::string().swap(name_);
  std::string().swap(value_);
}

bool HpackDecoder::decode(std::string_view fragment, bool last, FieldSink& sink) {
  if (failed_) return false;
  const auto* in = reinterpret_cast<const uint8_t*>(fragment.data());
  const uint8_t* const end = in + fragment.size();
  bool ok = true;
  while (ok && in != end) {
    switch (place_) {
      case Place::start: ok = startRepresentation(*in++, sink); break;
      case Place::nameHead: ok = startString(*in++, Place::nameLengthMore, Place::nameBytes, sink); break;
      case Place::valueHead: ok = startString(*in++, Place::valueLengthMore, Place::valueBytes, sink); break;
      case Place::nameBytes:
      case Place::valueBytes: ok = readString(in, end, sink); break;
      case Place::indexMore:
      case Place::tableSizeMore:
      case Place::nameIndexMore:
      case Place::nameLengthMore:
      case Place::valueLengthMore: {
        const Result r = integer_.next(*in++);
        if (r == Result::done) {
          ok = integerRead(integer_.value, sink);
        } else {
          ok = r == Result::more;
        }
        break;
      }
    }
  }
  if (ok && last) {
    ok = place_ == Place::start;  // a block ends between representations
    startBlock();
  }
  if (!ok) failed_ = true;
  return ok;
}

void HpackDecoder::startBlock() {
  fieldSeen_ = false;
  listOpen_ = true;
  listRemaining_ = listLimit_;
}

bool HpackDecoder::startRepresentation(uint8_t byte, FieldSink& sink) {
  if ((byte & 0x80) != 0) {  // indexed field
    if (integer_.start(byte, 7)) return indexed(integer_.value, sink);
    place_ = Place::indexMore;
    return true;
  }
  if ((byte & 0xe0) == 0x20) {  // dynamic table size update
    if (fieldSeen_) return false;
    if (integer_.start(byte, 5)) return tableSizeUpdate(integer_.value);
    place_ = Place::tableSizeMore;
    return true;
  }
  // A literal field: with incremental indexing (01), without indexing
  // (0000) or never indexed (0001); the name is indexed unless its index is 0.
  fieldSeen_ = true;
  indexing_ = (byte & 0xc0) == 0x40;
  holding_ = kEntryOverhead <= holdLimit();
  name_.clear();
  value_.clear();
  if (integer_.start(byte, indexing_ ? 6 : 4)) {
    if (integer_.value == 0) {
      place_ = Place::nameHead;
      return true;
    }
    return literalName(integer_.value);
  }
  place_ = Place::nameIndexMore;
  return true;
}

bool HpackDecoder::integerRead(uint64_t value, FieldSink& sink) {
  switch (place_) {
    case Place::indexMore: return indexed(value, sink);
    case Place::tableSizeMore: return tableSizeUpdate(value);
    case Place::nameIndexMore: return literalName(value);
    case Place::nameLengthMore: return stringLength(value, Place::nameBytes, sink);
    case Place::valueLengthMore: return stringLength(value, Place::valueBytes, sink);
    default: return false;
  }
}

bool HpackDecoder::lookup(uint64_t index, HeaderField& field) const {
  if (index == 0) return false;
  if (index <= kStaticTableLength) {
    field = staticTableEntry(index);
    return true;
  }
  const uint64_t dynamic = index - kStaticTableLength - 1;
  if (dynamic >= table_.length()) return false;
  field = table_.entry(dynamic);
  return true;
}

bool HpackDecoder::indexed(uint64_t index, FieldSink& sink) {
  fieldSeen_ = true;
  HeaderField field;
  if (!lookup(index, field)) return false;
  deliver(field.name, field.value, sink);
  place_ = Place::start;
  return true;
}

bool HpackDecoder::literalName(uint64_t index) {
  HeaderField field;
  if (!lookup(index, field)) return false;
  // A copy: inserting the field may evict the entry that named it.
  if (field.name.size() + kEntryOverhead <= holdLimit()) {
    name_.assign(field.name);
  } else {
    dropHeld();
  }
  place_ = Place::valueHead;
  return true;
}

bool HpackDecoder::tableSizeUpdate(uint64_t size) {
  if (size > kDecoderTableSize) return false;
  table_.setMaxSize(static_cast<size_t>(size));
  place_ = Place::start;
  return true;
}

bool HpackDecoder::startString(uint8_t byte, Place more, Place bytes, FieldSink& sink) {
  huffman_ = (byte & 0x80) != 0;
  if (integer_.start(byte, 7)) return stringLength(integer_.value, bytes, sink);
  place_ = more;
  return true;
}

bool HpackDecoder::stringLength(uint64_t length, Place bytes, FieldSink& sink) {
  left_ = static_cast<uint32_t>(length);
  place_ = bytes;
  // A plain string's length is its size: whether to keep it is decided at
  // once. A Huffman string's size is known only as it is decoded.
  if (!huffman_ && holding_ && name_.size() + value_.size() + length + kEntryOverhead > holdLimit())
    dropHeld();
  if (left_ == 0) return stringDone(sink);
  return true;
}

bool HpackDecoder::readString(const uint8_t*& in, const uint8_t* end, FieldSink& sink) {
  std::string& target = place_ == Place::nameBytes ? name_ : value_;
  const size_t n = std::min<size_t>(left_, static_cast<size_t>(end - in));
  if (huffman_) {
    if (!readHuffman(in, n, target)) return false;
  } else {
    keep(target, reinterpret_cast<const char*>(in), n);
  }
  in += n;
  left_ -= static_cast<uint32_t>(n);
  if (left_ == 0) return stringDone(sink);
  return true;
}

bool HpackDecoder::readHuffman(const uint8_t* in, size_t n, std::string& target) {
  char decoded[kHuffmanRoom];
  while (n > 0) {
    const size_t piece = std::min(n, kHuffmanPiece);
    const size_t got = huffmanDecoder_.feed(in, piece, decoded);
    if (got == HuffmanDecoder::kFailed) return false;
    keep(target, decoded, got);
    in += piece;
    n -= piece;
  }
  return true;
}

// Appends to the name or value of a field that is still kept, or lets the
// field go once it outgrows what may be held. The buffer grows with the bytes
// that came (never ahead of them on the word of a length) and never past
// what may be held.
void HpackDecoder::keep(std::string& target, const char* bytes, size_t n) {
  if (!holding_) return;
  const size_t most = holdLimit() - kEntryOverhead - (name_.size() + value_.size() - target.size());
  if (target.size() + n > most) {
    dropHeld();
    return;
  }
  if (target.size() + n > target.capacity()) {
    // Into a new buffer: reserve() on a string that holds one would take at
    // least twice its room, past what may be held.
    std::string grown;
    grown.reserve(std::min(std::max(2 * target.capacity(), target.size() + n), most));
    grown.append(target);
    target.swap(grown);
  }
  target.append(bytes, n);
}

bool HpackDecoder::stringDone(FieldSink& sink) {
  const bool name = place_ == Place::nameBytes;
  if (huffman_) {
    char tail[8];
    const size_t got = huffmanDecoder_.finish(tail);
    if (got == HuffmanDecoder::kFailed) return false;
    keep(name ? name_ : value_, tail, got);
  }
  if (name) {
    place_ = Place::valueHead;
    return true;
  }
  finishLiteral(sink);
  return true;
}

void HpackDecoder::finishLiteral(FieldSink& sink) {
  if (holding_) {
    deliver(name_, value_, sink);
    if (indexing_) table_.insert(name_, value_);
  } else {
    // Larger than the list had room for, and than the table holds.
    closeList(sink);
    if (indexing_) table_.clear();
  }
  release(name_);
  release(value_);
  place_ = Place::start;
}

void HpackDecoder::deliver(std::string_view name, std::string_view value, FieldSink& sink) {
  const size_t size = name.size() + value.size() + kEntryOverhead;
  if (listOpen_ && size <= listRemaining_) {
    listRemaining_ -= size;
    sink.onField(name, value);
    return;
  }
  closeList(sink);
}

void HpackDecoder::closeList(FieldSink& sink) {
  if (!listOpen_) return;
  listOpen_ = false;
  listRemaining_ = 0;
  sink.onListTooLarge();
}

// The largest field worth keeping: one the list has room for, or one the
// dynamic table takes in.
size_t HpackDecoder::holdLimit() const {
  const size_t forList = listOpen_ ? listRemaining_ : 0;
  return indexing_ ? std::max(forList, table_.maxSize()) : forList;
}

void HpackDecoder::dropHeld() {
  holding_ = false;
  release(name_);
  release(value_);
}

}  // namespace https::http2
