// ASCII byte helpers for protocol and markup text: letter case, hex digits
// and trimming. Bytes from 0x80 up are never letters, digits or space here.
#pragma once

#include <string>
#include <string_view>

namespace support {

// 'A' to 'Z' become 'a' to 'z'; every other byte stays.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The value of a hex digit of either case, -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte sets that callers trim.
inline constexpr std::string_view kBlanks = " \t";              // space and tab
inline constexpr std::string_view kLineSpace = " \t\r\n";       // blanks and line ends
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";  // all ASCII white space

// `s` without the leading bytes that are in `set`.
constexpr std::string_view trimLeft(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

// `s` without the leading and trailing bytes that are in `set`.
constexpr std::string_view trim(std::string_view s, std::string_view set) {
  s = trimLeft(s, set);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace support
