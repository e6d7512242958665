/*
 * Wraps libnghttp2's inflater and deflater for one connection. The decoder pulls fields out of
 * each fragment and hands them to a FieldSink as they appear. The encoder creates its deflater on
 * the first block that needs it, and again after releaseTable(), while tableSize_ and restarted_
 * carry over what the new one must tell the client.
 */
#include "https/http2/hpack.h"

#include <nghttp2/nghttp2.h>

#include <new>
#include <vector>

namespace https::http2 {

HpackDecoder::HpackDecoder() {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) throw std::bad_alloc();
}

HpackDecoder::~HpackDecoder() { nghttp2_hd_inflate_del(inflater_); }

bool HpackDecoder::decode(std::string_view fragment, bool last, FieldSink& sink) {
  auto in = reinterpret_cast<const uint8_t*>(fragment.data());
  size_t left = fragment.size();
  for (;;) {
    nghttp2_nv nv;
    int inflateFlags = 0;
    // Each call yields at most one field, so the loop goes on until the fragment is used up. A
    // field split between fragments is held in the inflater.
    ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflateFlags, in, left, last ? 1 : 0);
    if (used < 0) return false;
    in += used;
    left -= static_cast<size_t>(used);
    if ((inflateFlags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      sink.onField(std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen),
                   std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if ((inflateFlags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Readies the inflater for the next block; the dynamic table stays.
      nghttp2_hd_inflate_end_headers(inflater_);
      return true;
    }
    // Input has run out with no field emitted. That is normal between fragments, but in the last
    // one it means the block stops short.
    if ((inflateFlags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return !last;
  }
}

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
  // Remembered even without a deflater, so that the next one created starts with the client's
  // latest value.
  tableSize_ = size;
  if (deflater_ == nullptr) return true;
  return nghttp2_hd_deflate_change_table_size(deflater_, size) == 0;
}

void HpackEncoder::releaseTable() {
  if (deflater_ == nullptr) return;
  nghttp2_hd_deflate_del(deflater_);
  deflater_ = nullptr;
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
  size_t bound = nghttp2_hd_deflate_bound(deflater_, nva, count);
  size_t start = out.size();
  // Grows to the worst case, then trims to what was written: 9 bytes already in out, a bound of
  // 100 and 40 encoded leave 49. A failure restores the 9.
  out.resize(start + bound);
  ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data() + start), bound, nva, count);
  if (n < 0) {
    out.resize(start);
    return false;
  }
  out.resize(start + static_cast<size_t>(n));
  return true;
}

}  // namespace https::http2
