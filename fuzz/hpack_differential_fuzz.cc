// HPACK decoding against libnghttp2's inflater as the reference: a run of
// request header blocks on one connection, each block decoded by both.
//
// Input: one control byte, then blocks, each as a length byte and that many
// bytes (the last block takes what is left). The control byte picks how our
// decoder's second copy cuts each block into fragments and the header list
// limit of a third copy.
//
// Invariants, block after block until one fails:
// - where both decoders accept a block, they give the same fields in order
//   (ours only up to the header list limit);
//   where one refuses, so does the other (the reference refuses strings over
//   64 KiB, which only a block longer than that can hold: the one allowed
//   difference);
// - cut into fragments anywhere, a block decodes to the same result, and the
//   dynamic tables stay alike;
// - with a small header list limit, the fields given are the longest start
//   of the list that fits, the sink hears of the overflow exactly when the
//   list passes the limit, and the dynamic table stays the same as with the
//   full limit, so that later blocks still decode alike.
#include <nghttp2/nghttp2.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "https/http2/hpack_decoder.h"

namespace {

namespace h2 = https::http2;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  bool ok = false;
  Fields fields;
  int tooLarge = 0;
};

class Collect final : public h2::FieldSink {
 public:
  explicit Collect(Outcome& out) : out_(out) {}
  void onField(std::string_view name, std::string_view value) override {
    out_.fields.emplace_back(name, value);
  }
  void onListTooLarge() override { ++out_.tooLarge; }

 private:
  Outcome& out_;
};

Outcome decodeWhole(h2::HpackDecoder& d, std::string_view block) {
  Outcome out;
  Collect sink(out);
  out.ok = d.decode(block, true, sink);
  return out;
}

Outcome decodeCut(h2::HpackDecoder& d, std::string_view block, uint32_t& seed) {
  Outcome out;
  Collect sink(out);
  size_t at = 0;
  for (;;) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = (seed >> 16) % 9;
    std::string_view p = block.substr(at, piece);
    at += p.size();
    const bool last = at == block.size() && piece != 0;  // empty fragments come too
    out.ok = d.decode(p, last, sink);
    if (!out.ok || last) return out;
  }
}

Outcome decodeReference(nghttp2_hd_inflater* inflater, std::string_view block) {
  Outcome out;
  auto in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) return out;
    in += used;
    left -= static_cast<size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      out.fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                              std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      out.ok = true;
      return out;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return out;
  }
}

Fields tableOf(const h2::HpackDecoder& d) {
  Fields out;
  for (size_t i = 0; i < d.table().length(); ++i)
    out.emplace_back(d.table().entry(i).name, d.table().entry(i).value);
  return out;
}

// What a decoder with list limit `limit` must give of the full list.
void checkLimited(const Outcome& full, const Outcome& limited, size_t limit) {
  size_t used = 0, given = 0;
  while (given < full.fields.size()) {
    const size_t size = full.fields[given].first.size() + full.fields[given].second.size() + 32;
    if (used + size > limit) break;
    used += size;
    ++given;
  }
  FUZZ_CHECK(limited.fields.size() == given);
  FUZZ_CHECK(std::equal(limited.fields.begin(), limited.fields.end(), full.fields.begin()));
  FUZZ_CHECK(limited.tooLarge == (given < full.fields.size() ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::vector<std::string_view> blocks;
  while (!rest.empty() && blocks.size() < 8) {
    const size_t length = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    const bool last = blocks.size() == 7 || length >= rest.size();
    blocks.push_back(last ? rest : rest.substr(0, length));
    rest.remove_prefix(last ? rest.size() : length);
  }

  h2::HpackDecoder whole;
  h2::HpackDecoder cut;
  const size_t limit = 32 + static_cast<size_t>(control) * 4;
  h2::HpackDecoder limited(limit);
  nghttp2_hd_inflater* reference = nullptr;
  if (nghttp2_hd_inflate_new(&reference) != 0) return 0;
  uint32_t seed = control;

  for (std::string_view block : blocks) {
    const Outcome ours = decodeWhole(whole, block);
    const Outcome theirs = decodeReference(reference, block);
    if (ours.ok != theirs.ok) FUZZ_CHECK(ours.ok && block.size() > 65536);
    const Outcome pieces = decodeCut(cut, block, seed);
    FUZZ_CHECK(pieces.ok == ours.ok);
    FUZZ_CHECK(pieces.fields == ours.fields);
    FUZZ_CHECK(pieces.tooLarge == ours.tooLarge);
    const Outcome small = decodeWhole(limited, block);
    FUZZ_CHECK(small.ok == ours.ok);
    if (!ours.ok || !theirs.ok) break;
    // The reference gives the whole list; ours gives what fits the limit.
    checkLimited(theirs, ours, h2::kMaxHeaderListSize);
    checkLimited(theirs, small, limit);

    const Fields table = tableOf(whole);
    FUZZ_CHECK(tableOf(cut) == table);
    FUZZ_CHECK(tableOf(limited) == table);
    FUZZ_CHECK(whole.table().size() <= whole.table().maxSize());
  }
  nghttp2_hd_inflate_del(reference);
  return 0;
}
