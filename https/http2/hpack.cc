#include "https/http2/hpack.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <new>
#include <vector>

namespace https::http2 {

HpackEncoder::HpackEncoder() = default;

HpackEncoder::~HpackEncoder() { releaseTable(); }

bool HpackEncoder::ensureDeflater() {
  if (deflater_ != nullptr) return true;
  if (nghttp2_hd_deflate_new(&deflater_, kMaxEncoderTableSize) != 0) return false;
  // After a release the client's table still holds the old entries: shrink
  // it to nothing first, then grow it back.
  if (restarted_ && nghttp2_hd_deflate_change_table_size(deflater_, 0) != 0) return false;
  if (!restarted_ && tableSize_ == kDefaultTableSize) return true;
  return nghttp2_hd_deflate_change_table_size(deflater_, tableSize_) == 0;
}

bool HpackEncoder::setTableSize(uint32_t size) {
  tableSize_ = size;
  ++tableVersion_;
  if (deflater_ == nullptr) return true;
  return nghttp2_hd_deflate_change_table_size(deflater_, size) == 0;
}

void HpackEncoder::releaseTable() {
  if (deflater_ == nullptr) return;
  nghttp2_hd_deflate_del(deflater_);
  deflater_ = nullptr;
  ++tableVersion_;
  for (KeptBlock& k : kept_) {
    std::string().swap(k.fields);
    std::string().swap(k.bytes);
  }
  scratch_.reset();
  scratchSize_ = 0;
  restarted_ = true;
}

bool HpackEncoder::encode(const HeaderField* fields, size_t count, std::string& out) {
  if (KeptBlock* k = findKept(fields, count)) {
    out += k->bytes;
    ++repeatsServed_;
    return true;
  }
  const size_t start = out.size();
  if (!deflate(fields, count, out)) return false;
  const std::string_view block(out.data() + start, out.size() - start);
  if (onlyIndexed(reinterpret_cast<const uint8_t*>(block.data()), block.size())) {
    keep(fields, count, block);
  } else {
    ++tableVersion_;
  }
  return true;
}

// Each field as its name's length, the name, its value's length and the
// value, so that two lists have the same key only when they are the same.
void HpackEncoder::appendKey(const HeaderField* fields, size_t count, std::string& key) {
  for (size_t i = 0; i < count; ++i) {
    for (std::string_view part : {fields[i].name, fields[i].value}) {
      const size_t n = part.size();
      key.append(reinterpret_cast<const char*>(&n), sizeof n);
      key.append(part);
    }
  }
}

// Whether a block holds nothing but indexed field representations (first
// bit 1; the index an integer with a 7-bit prefix); a size update or a
// literal, which may enter the table, makes it false.
bool HpackEncoder::onlyIndexed(const uint8_t* block, size_t size) {
  size_t i = 0;
  while (i < size) {
    if ((block[i] & 0x80) == 0) return false;
    if ((block[i++] & 0x7f) == 0x7f) {
      while (i < size && (block[i] & 0x80) != 0) ++i;
      ++i;  // the integer's last byte
    }
  }
  return i == size;
}

HpackEncoder::KeptBlock* HpackEncoder::findKept(const HeaderField* fields, size_t count) {
  for (KeptBlock& k : kept_) {
    if (k.tableVersion != tableVersion_) continue;
    // Compared in place, field by field, against the kept key.
    std::string_view key = k.fields;
    bool same = true;
    for (size_t i = 0; i < count && same; ++i) {
      for (std::string_view part : {fields[i].name, fields[i].value}) {
        const size_t n = part.size();
        if (key.size() < sizeof n + n || std::memcmp(key.data(), &n, sizeof n) != 0 ||
            key.substr(sizeof n, n) != part) {
          same = false;
          break;
        }
        key.remove_prefix(sizeof n + n);
      }
    }
    if (same && key.empty()) return &k;
  }
  return nullptr;
}

void HpackEncoder::keep(const HeaderField* fields, size_t count, std::string_view bytes) {
  KeptBlock& k = kept_[nextKept_];
  nextKept_ = (nextKept_ + 1) % kKeptBlocks;
  k.tableVersion = tableVersion_;
  k.fields.clear();
  appendKey(fields, count, k.fields);
  k.bytes.assign(bytes);
}

bool HpackEncoder::deflate(const HeaderField* fields, size_t count, std::string& out) {
  if (!ensureDeflater()) return false;
  // A response block has a few fields; they fit on the stack.
  constexpr size_t kInline = 32;
  nghttp2_nv inlineNv[kInline];
  std::vector<nghttp2_nv> heapNv;
  nghttp2_nv* nva = inlineNv;
  if (count > kInline) {
    heapNv.resize(count);
    nva = heapNv.data();
  }
  for (size_t i = 0; i < count; ++i) {
    nva[i].name = reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].name.data()));
    nva[i].namelen = fields[i].name.size();
    nva[i].value = reinterpret_cast<uint8_t*>(const_cast<char*>(fields[i].value.data()));
    nva[i].valuelen = fields[i].value.size();
    nva[i].flags = NGHTTP2_NV_FLAG_NONE;
  }
  // The bound is far above the block (indexed fields take a byte or two):
  // the deflater writes into scratch memory nobody fills first, and only the
  // block is copied out.
  const size_t bound = nghttp2_hd_deflate_bound(deflater_, nva, count);
  if (scratchSize_ < bound) {
    scratch_.reset(new uint8_t[bound]);
    scratchSize_ = bound;
  }
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_, scratch_.get(), bound, nva, count);
  if (n < 0) return false;
  out.append(reinterpret_cast<const char*>(scratch_.get()), static_cast<size_t>(n));
  return true;
}

}  // namespace https::http2
