// Building HPACK header blocks by hand for the tests of the decoder and of
// the header block reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace https::http2::hpack_blocks {

// Bytes from hexadecimal digits, blanks ignored.
inline std::string unhex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// HPACK integer with a `prefixBits`-bit prefix, RFC 7541 5.1.
inline void appendInt(std::string& out, uint8_t firstByte, int prefixBits, size_t n) {
  const size_t max = (size_t{1} << prefixBits) - 1;
  if (n < max) {
    out += static_cast<char>(firstByte | n);
    return;
  }
  out += static_cast<char>(firstByte | max);
  n -= max;
  while (n >= 128) {
    out += static_cast<char>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// A plain (not Huffman-coded) string literal.
inline void appendString(std::string& out, std::string_view s) {
  appendInt(out, 0, 7, s.size());
  out += s;
}

// A literal field with a new name, without indexing and without Huffman
// coding; `firstByte` 0x40 makes it one with incremental indexing.
inline std::string literal(std::string_view name, std::string_view value, uint8_t firstByte = 0) {
  std::string out(1, static_cast<char>(firstByte));
  appendString(out, name);
  appendString(out, value);
  return out;
}

}  // namespace https::http2::hpack_blocks
