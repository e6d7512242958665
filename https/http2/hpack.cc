#include "https/http2/hpack.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <new>

namespace https::http2 {

HpackEncoder::HpackEncoder() = default;

HpackEncoder::~HpackEncoder() { releaseTable(); }

bool HpackEncoder::ensureDeflater() {
  if (deflater_ != nullptr) return true;
  if (nghttp2_hd_deflate_new(&deflater_, kMaxEncoderTableSize) != 0) return false;
  // After a release the client's table still holds the old entries: shrink
  // it to nothing first, then grow it back.
  if (restarted_ && nghttp2_hd_deflate_change_table_size(deflater_, 0) != 0) return false;
  // A fresh deflater already has the default size, so the client needs no size update.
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
  kept_.reset();
  scratch_.reset();
  scratchSize_ = 0;
  restarted_ = true;
}

bool HpackEncoder::encode(const HeaderField* fields, size_t count, std::string& out) {
  if (!ensureDeflater()) return false;
  // Field by field: the deflater works through a block in order and only
  // its first field can carry the table size updates, so this gives the
  // same bytes as one call for the whole block.
  for (size_t i = 0; i < count; ++i) {
    if (const KeptField* k = findKept(fields[i])) {
      out.append(k->text + k->nameSize + k->valueSize, k->bytesSize);
      ++repeatsServed_;
      continue;
    }
    const size_t start = out.size();
    if (!deflate(fields[i], out)) return false;
    // One representation, after any size updates (which come first): an
    // entry added (01xxxxxx) or a size update (001xxxxx) changes the table.
    const auto first = static_cast<uint8_t>(out[start]);
    if ((first & 0xc0) == 0x40 || (first & 0xe0) == 0x20) {
      ++tableVersion_;
    } else {
      keep(fields[i], std::string_view(out.data() + start, out.size() - start));
    }
  }
  return true;
}

const HpackEncoder::KeptField* HpackEncoder::findKept(const HeaderField& f) {
  if (!kept_) return nullptr;
  for (size_t n = 0, i = probeStart_; n < kKeptFields; ++n, i = (i + 1) % kKeptFields) {
    const KeptField& k = kept_[i];
    if (k.tableVersion == tableVersion_ && k.nameSize == f.name.size() && k.valueSize == f.value.size() &&
        std::memcmp(k.text, f.name.data(), k.nameSize) == 0 &&
        std::memcmp(k.text + k.nameSize, f.value.data(), k.valueSize) == 0) {
      probeStart_ = (i + 1) % kKeptFields;
      return &k;
    }
  }
  return nullptr;
}

void HpackEncoder::keep(const HeaderField& f, std::string_view bytes) {
  if (f.name.size() + f.value.size() + bytes.size() > kMaxKeptField) return;
  if (!kept_) kept_ = std::make_unique<KeptField[]>(kKeptFields);
  // A stale slot first, else the oldest.
  size_t slot = nextKept_;
  for (size_t i = 0; i < kKeptFields; ++i) {
    if (kept_[i].tableVersion != tableVersion_) {
      slot = i;
      break;
    }
  }
  if (slot == nextKept_) nextKept_ = (nextKept_ + 1) % kKeptFields;
  KeptField& k = kept_[slot];
  k.tableVersion = tableVersion_;
  k.nameSize = static_cast<uint8_t>(f.name.size());
  k.valueSize = static_cast<uint8_t>(f.value.size());
  k.bytesSize = static_cast<uint8_t>(bytes.size());
  std::memcpy(k.text, f.name.data(), f.name.size());
  std::memcpy(k.text + f.name.size(), f.value.data(), f.value.size());
  std::memcpy(k.text + f.name.size() + f.value.size(), bytes.data(), bytes.size());
}

bool HpackEncoder::deflate(const HeaderField& f, std::string& out) {
  nghttp2_nv nv;
  nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data()));
  nv.namelen = f.name.size();
  nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data()));
  nv.valuelen = f.value.size();
  nv.flags = NGHTTP2_NV_FLAG_NONE;
  // The bound is far above the representation (an indexed field takes a
  // byte or two): the deflater writes into scratch memory nobody fills
  // first, and only what it wrote is copied out.
  const size_t bound = nghttp2_hd_deflate_bound(deflater_, &nv, 1);
  if (scratchSize_ < bound) {
    scratch_.reset(new uint8_t[bound]);
    scratchSize_ = bound;
  }
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_, scratch_.get(), bound, &nv, 1);
  if (n < 0) return false;
  out.append(reinterpret_cast<const char*>(scratch_.get()), static_cast<size_t>(n));
  return true;
}

}  // namespace https::http2
