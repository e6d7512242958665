// Integers as text for messages and field values: decimal, and lower-case
// hexadecimal without leading zeros.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>

namespace support {

template <std::integral T>
void appendDecimal(std::string& out, T v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <std::integral T>
std::string decimal(T v) {
  std::string out;
  appendDecimal(out, v);
  return out;
}

inline std::string lowerHex(uint64_t v) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, end);
}

}  // namespace support
