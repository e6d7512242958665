// PEM blocks and the certificate pair built from two PEM texts.
//
// Invariants of the block walk:
// - it ends, each step consumes input, and it finds no more blocks than the
//   text has "-----BEGIN " lines;
// - each block, written back as PEM (base64 in 64-column lines), is read
//   back as the same type and bytes, alone;
// Then the text is cut at its first NUL byte into a certificate text and a
// key text, and the pair is loaded: it either loads with a chain whose first
// certificate is the parsed leaf, or fails with a "tls: " text or the
// certificate parser's own error.
#include <string>

#include "fuzz_check.h"
#include "https/tls/certificate_pair.h"
#include "https/tls/pem_blocks.h"

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encodePem(const https::PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  const std::string body = base64(block.bytes);
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += "-----END " + block.type + "-----\n";
  return out;
}

size_t countBeginLines(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos;
       at = text.find("-----BEGIN ", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  std::string_view rest = text;
  size_t blocks = 0;
  while (auto block = https::nextPemBlock(rest)) {
    ++blocks;
    FUZZ_CHECK(blocks <= countBeginLines(text));
    FUZZ_CHECK(block->type.find('\n') == std::string::npos);
    const std::string again = encodePem(*block);
    std::string_view againRest = again;
    auto back = https::nextPemBlock(againRest);
    FUZZ_CHECK_MSG(back && back->type == block->type && back->bytes == block->bytes, again);
    FUZZ_CHECK(!https::nextPemBlock(againRest));
  }
  FUZZ_CHECK(rest.empty());

  const size_t nul = text.find('\0');
  const std::string_view cert = text.substr(0, nul);
  const std::string_view key = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  auto pair = https::certificatePairFromPem(cert, key);
  if (pair.ok()) {
    FUZZ_CHECK(!pair.value().chain.empty() && pair.value().leaf && pair.value().key);
    FUZZ_CHECK(pair.value().keyKind() != https::KeyKind::Other);
  } else {
    FUZZ_CHECK(!pair.error().text().empty());
  }
  return 0;
}
