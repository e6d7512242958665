// The tables of HPACK indexing (RFC 7541 section 2.3): the static table of
// 61 fields and a decoder's dynamic table, newest entry first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace https::http2 {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

constexpr size_t kStaticTableLength = 61;

// Entry `index` of the static table, 1 to kStaticTableLength.
HeaderField staticTableEntry(size_t index);

// An entry's size counts its name, its value and 32 bytes.
constexpr size_t kEntryOverhead = 32;

class DynamicTable {
 public:
  // `sizeLimit` is the largest maximum size the table may ever be given.
  explicit DynamicTable(size_t sizeLimit);

  size_t size() const { return size_; }
  size_t maxSize() const { return maxSize_; }
  size_t length() const { return count_; }

  // Entry `i`, 0 being the newest; valid until the table next changes.
  HeaderField entry(size_t i) const;

  // Evicts the oldest entries until the table fits `maxSize` (at most the
  // limit given at construction).
  void setMaxSize(size_t maxSize);

  // Adds an entry, evicting the oldest ones to make room; an entry larger
  // than the maximum size leaves the table empty. `name` and `value` must
  // not point into the table.
  void insert(std::string_view name, std::string_view value);

  void clear();

  // The memory the table holds: it grows with its entries, up to what the
  // size limit needs, so that a connection whose client indexes little keeps
  // little.
  size_t memoryHeld() const { return bytesCapacity_ + slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t offset;  // into bytes_
    uint32_t nameLength;
    uint32_t valueLength;
  };

  void evictOldest();
  void makeRoomForBytes(size_t bytes);
  void makeRoomForSlot();
  const Slot& slot(size_t i) const { return slots_[(oldest_ + count_ - 1 - i) % slots_.size()]; }

  // The entries' bytes, oldest first, in bytes_[begin_, end_). An insertion
  // that reaches the end moves them to the front, after growing the buffer
  // to twice the live bytes it then holds (at most twice the limit): every
  // move is paid for by as many bytes inserted since the last one.
  std::unique_ptr<char[]> bytes_;
  size_t bytesCapacity_ = 0;
  size_t bytesLimit_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // A ring of the entries, grown as they come; every entry takes at least
  // 32 bytes of size, which bounds their number.
  std::vector<Slot> slots_;
  size_t slotLimit_;
  size_t oldest_ = 0;
  size_t count_ = 0;
  size_t size_ = 0;
  size_t maxSize_;
};

}  // namespace https::http2
