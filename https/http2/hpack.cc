#include "https/http2/hpack.h"

#include <nghttp2/nghttp2.h>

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
  if (deflater_ == nullptr) return true;
  return nghttp2_hd_deflate_change_table_size(deflater_, size) == 0;
}

void HpackEncoder::releaseTable() {
  if (deflater_ == nullptr) return;
  nghttp2_hd_deflate_del(deflater_);
  deflater_ = nullptr;
  scratch_.reset();
  scratchSize_ = 0;
  restarted_ = true;
}

bool HpackEncoder::encode(const HeaderField* fields, size_t count, std::string& out) {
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
