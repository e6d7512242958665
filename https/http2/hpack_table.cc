/*
 * Serves HPACK fields by index: fixed ones from a constant array, inserted ones from a table that
 * drops its oldest entries to stay within a maximum size. An entry is a slot in a ring plus its
 * name and value laid end to end in one shared buffer, so eviction only moves indexes and frees no
 * memory. An insertion evicts first, then makes room for the bytes and the slot, and writes last,
 * because either step may replace the storage it writes to.
 */
#include "https/http2/hpack_table.h"

#include <algorithm>
#include <cstring>

namespace https::http2 {
namespace {

// What the table takes at its first entry, before it grows.
constexpr size_t kFirstBytes = 256;
constexpr size_t kFirstSlots = 8;

// RFC 7541 Appendix A.
constexpr HeaderField kStaticTable[kStaticTableLength] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

}  // namespace

HeaderField staticTableEntry(size_t index) { return kStaticTable[index - 1]; }

// For a limit of 4096 the buffer may reach 8192 bytes, twice what live entries can fill, and the
// ring 129 slots, enough for the 128 entries that an overhead of 32 bytes each allows.
DynamicTable::DynamicTable(size_t sizeLimit)
    : bytesLimit_(2 * sizeLimit), slotLimit_(sizeLimit / kEntryOverhead + 1), maxSize_(sizeLimit) {}

HeaderField DynamicTable::entry(size_t i) const {
  const Slot& s = slot(i);
  const char* at = bytes_.get() + s.offset;
  return HeaderField{std::string_view(at, s.nameLength), std::string_view(at + s.nameLength, s.valueLength)};
}

void DynamicTable::evictOldest() {
  const Slot& s = slots_[oldest_];
  size_ -= s.nameLength + s.valueLength + kEntryOverhead;
  oldest_ = (oldest_ + 1) % slots_.size();
  --count_;
  // The next oldest entry's bytes start where the evicted ones stopped; with no entry left, begin_
  // meets end_ and nothing counts as live.
  begin_ = count_ == 0 ? end_ : slots_[oldest_].offset;
}

void DynamicTable::setMaxSize(size_t maxSize) {
  maxSize_ = maxSize;
  while (size_ > maxSize_) evictOldest();
}

void DynamicTable::clear() {
  count_ = 0;
  size_ = 0;
  begin_ = end_ = 0;
}

void DynamicTable::makeRoomForBytes(size_t bytes) {
  if (end_ + bytes <= bytesCapacity_) return;
  const size_t live = end_ - begin_;
  // With 256 bytes held, 100 live and 50 to add, 300 are wanted and the buffer grows to 512; with
  // 60 live and 40 to add, 200 are enough and the live bytes only slide to the front.
  size_t capacity = std::max<size_t>(bytesCapacity_, kFirstBytes);
  while (capacity < 2 * (live + bytes) && capacity < bytesLimit_) capacity *= 2;
  capacity = std::min(capacity, bytesLimit_);  // live + bytes never exceed the limit
  if (capacity != bytesCapacity_) {
    auto grown = std::make_unique<char[]>(capacity);
    if (live > 0) std::memcpy(grown.get(), bytes_.get() + begin_, live);
    bytes_ = std::move(grown);
    bytesCapacity_ = capacity;
  } else {
    std::memmove(bytes_.get(), bytes_.get() + begin_, live);
  }
  // Offsets count from the start of the buffer, so each drops by the old begin_, which must not be
  // reset before this loop.
  for (size_t i = 0; i < count_; ++i) slots_[(oldest_ + i) % slots_.size()].offset -= static_cast<uint32_t>(begin_);
  end_ = live;
  begin_ = 0;
}

// The ring grows with the oldest entry moved to its start.
void DynamicTable::makeRoomForSlot() {
  if (count_ < slots_.size()) return;
  std::vector<Slot> grown(std::min(std::max<size_t>(2 * slots_.size(), kFirstSlots), slotLimit_));
  // Copying in order of age unwinds a wrapped ring; positions taken modulo the old size would be
  // wrong in the new one.
  for (size_t i = 0; i < count_; ++i) grown[i] = slots_[(oldest_ + i) % slots_.size()];
  slots_ = std::move(grown);
  oldest_ = 0;
}

void DynamicTable::insert(std::string_view name, std::string_view value) {
  const size_t entrySize = name.size() + value.size() + kEntryOverhead;
  // Past this check the entry fits an empty table, so the eviction loop ends at the latest when no
  // entry is left.
  if (entrySize > maxSize_) {
    clear();
    return;
  }
  while (size_ + entrySize > maxSize_) evictOldest();
  // An empty table writes from the front of the buffer again, which puts off the next move or
  // growth.
  if (count_ == 0) begin_ = end_ = 0;
  const size_t bytes = name.size() + value.size();
  makeRoomForBytes(bytes);
  makeRoomForSlot();
  char* at = bytes_.get() + end_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  slots_[(oldest_ + count_) % slots_.size()] = Slot{
      static_cast<uint32_t>(end_), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())};
  ++count_;
  end_ += bytes;
  size_ += entrySize;
}

}  // namespace https::http2
