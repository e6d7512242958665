/*
 * Extracts PEM blocks from a text one call at a time, shrinking the caller's view past each block
 * it returns. Each BEGIN marker at the start of a line is a candidate that is parsed through to
 * its END line and decoded. A candidate that fails to parse is skipped like surrounding text, so
 * callers see only well-formed blocks, and running out of candidates empties the view.
 */
#include "https/tls/pem_blocks.h"

#include <cstdint>

namespace https {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; white space anywhere is ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Collects six bits per symbol and emits a byte once eight are held. For "TWFu", T (19) and W
  // (22) make 1238; shifted right by 4 that is 77, 'M', with four bits left over. Older bits
  // shifted out at the top have already been emitted.
  uint32_t acc = 0;
  int bits = 0;
  int symbols = 0;
  int padding = 0;
  for (char c : text) {
    if (isSpace(c)) continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    ++symbols;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Padding counts as symbols, so "TQ==" passes with four and gives one byte, while "TQ" is
  // rejected. Empty text decodes to an empty string.
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  return out;
}

// The line starting at `pos` without its line ending, and the position after it.
std::string_view lineAt(std::string_view text, size_t pos, size_t* next) {
  size_t nl = text.find('\n', pos);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  *next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, end - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// Position of the next "-----BEGIN " at the start of a line, at or after `from`.
size_t findBegin(std::string_view text, size_t from) {
  while (true) {
    size_t at = text.find(kBegin, from);
    if (at == std::string_view::npos) return at;
    // A marker in the middle of a line is ordinary text.
    if (at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
}

// Parses the block whose BEGIN line starts at `at`; on success sets `*after`.
std::optional<PemBlock> parseBlockAt(std::string_view text, size_t at, size_t* after) {
  size_t pos;
  std::string_view first = lineAt(text, at, &pos);
  // The size test keeps the subtraction below from wrapping. "-----BEGIN CERTIFICATE-----" has 27
  // characters, leaving 27 - 11 - 5 = 11 for the type.
  if (first.size() < kBegin.size() + kDashes.size() || !first.ends_with(kDashes)) {
    return std::nullopt;
  }
  std::string type(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));

  // Optional "Name: value" header lines, ended by an empty line.
  size_t bodyStart = pos;
  {
    size_t p = pos;
    bool sawHeader = false;
    while (p < text.size()) {
      size_t next;
      std::string_view line = lineAt(text, p, &next);
      if (line.find(':') != std::string_view::npos && !line.starts_with(kDashes)) {
        sawHeader = true;
        p = next;
        continue;
      }
      // Without the empty line, header lines stay in the body, where their ':' makes decoding
      // fail.
      if (sawHeader && line.empty()) bodyStart = next;
      break;
    }
  }

  std::string endLine = std::string(kEnd) + type + std::string(kDashes);
  size_t p = bodyStart;
  while (p < text.size()) {
    size_t next;
    std::string_view line = lineAt(text, p, &next);
    if (line.starts_with(kDashes)) {
      // The first line starting with dashes must be the END line of the same type; another BEGIN
      // or a different type rejects the block.
      if (line != endLine) return std::nullopt;
      std::optional<std::string> bytes = decodeBase64(text.substr(bodyStart, p - bodyStart));
      if (!bytes) return std::nullopt;
      *after = next;
      return PemBlock{std::move(type), std::move(*bytes)};
    }
    p = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PemBlock> nextPemBlock(std::string_view& rest) {
  size_t from = 0;
  while (true) {
    size_t at = findBegin(rest, from);
    if (at == std::string_view::npos) {
      rest = {};
      return std::nullopt;
    }
    size_t after = 0;
    std::optional<PemBlock> block = parseBlockAt(rest, at, &after);
    if (block) {
      rest.remove_prefix(after);
      return block;
    }
    // Continues just past the rejected marker, not past its whole block, so a valid block that
    // begins inside it is still found.
    from = at + kBegin.size();
  }
}

}  // namespace https
