// HPACK input: request header blocks as a client encodes them.
//
// Invariants:
// - a block decodes to the same fields, or fails alike, whether it arrives
//   whole or cut into two fragments at any point;
// - fields a decoder accepted, encoded again by the server's encoder (at the
//   table size the first byte picks) and decoded by a fresh decoder, come
//   back unchanged and in order;
// - the header block reader never keeps more than the header list limit of
//   fields, and a block it completes without a cut-off fits within it.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "https/http2/header_block.h"
#include "https/http2/hpack.h"

namespace {

namespace h2 = https::http2;

using Fields = std::vector<std::pair<std::string, std::string>>;

class Collect final : public h2::FieldSink {
 public:
  void onField(std::string_view name, std::string_view value) override { fields.emplace_back(name, value); }
  Fields fields;
};

struct Outcome {
  bool ok = false;
  Fields fields;
};

Outcome decodeIn(std::string_view block, size_t cut) {
  h2::HpackDecoder decoder;
  Collect sink;
  Outcome out;
  out.ok = decoder.decode(block.substr(0, cut), cut == block.size(), sink);
  if (out.ok && cut < block.size()) out.ok = decoder.decode(block.substr(cut), true, sink);
  out.fields = std::move(sink.fields);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t tableSize = static_cast<uint32_t>(data[0]) * 32;
  std::string_view block = fuzz::asText(data + 1, size - 1);

  Outcome whole = decodeIn(block, block.size());
  Outcome split = decodeIn(block, block.size() / 2);
  FUZZ_CHECK(whole.ok == split.ok);
  if (whole.ok) FUZZ_CHECK(whole.fields == split.fields);

  if (whole.ok) {
    h2::HpackEncoder encoder;
    encoder.setTableSize(tableSize);
    std::vector<h2::HeaderField> fields;
    for (const auto& [name, value] : whole.fields) fields.push_back({name, value});
    // Twice, so that the second block leans on the first one's table.
    std::string encoded[2];
    for (std::string& e : encoded) FUZZ_CHECK(encoder.encode(fields.data(), fields.size(), e));
    h2::HpackDecoder decoder;
    for (const std::string& e : encoded) {
      Collect again;
      FUZZ_CHECK(decoder.decode(e, true, again));
      FUZZ_CHECK(again.fields == whole.fields);
    }
  }

  // The same bytes as the fragments of one HEADERS and its CONTINUATION frames.
  h2::HpackDecoder decoder;
  h2::HeaderBlockReader reader;
  const size_t step = 1 + data[0] % 64;
  size_t at = 0;
  auto piece = [&] {
    std::string_view p = block.substr(at, step);
    at += p.size();
    return p;
  };
  std::string_view first = piece();
  auto result = reader.begin(decoder, 1, first, at == block.size(), first.size() + 9);
  while (result == h2::HeaderBlockReader::Step::more) {
    std::string_view p = piece();
    result = reader.next(decoder, p, at == block.size(), p.size() + 9);
  }
  if (result == h2::HeaderBlockReader::Step::complete) {
    const h2::DecodedHeaders& h = reader.headers();
    size_t listSize = h.method.size() + h.scheme.size() + h.authority.size() + h.path.size();
    for (const auto& [name, values] : h.fields.fields()) {
      for (const std::string& v : values) listSize += name.size() + v.size() + 32;
    }
    FUZZ_CHECK(listSize <= h2::kMaxHeaderListSize);
    if (!h.malformed && !h.truncated) FUZZ_CHECK(whole.ok);
  }
  return 0;
}
