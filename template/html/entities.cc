#include "template/html/entities.h"

#include <algorithm>

#include "support/ascii.h"
#include "support/quote.h"

namespace tmpl {
namespace {

// The longest name of the table that has no trailing ";" ("frac34" ...).
constexpr std::size_t kLongestNameWithoutSemicolon = 6;

// Windows-1252 meanings of the numeric references 0x80-0x9F; the five codes
// Windows-1252 leaves undefined keep their own value.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes a numeric reference at the start of `s` (which begins with "&#").
// Returns the bytes consumed, or 0 when `s` holds no digits after "&#"/"&#x".
std::size_t decodeNumeric(std::string_view s, std::string& out) {
  std::size_t i = 2;
  bool hex = false;
  if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  }
  const std::size_t digitsStart = i;
  // Saturates above the Unicode range so that long digit runs cannot wrap.
  constexpr char32_t kBeyond = 0x110000;
  char32_t value = 0;
  for (; i < s.size(); ++i) {
    int digit = hex ? support::hexDigitValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    if (value > kBeyond) value = kBeyond;
  }
  if (i == digitsStart) return 0;
  if (i < s.size() && s[i] == ';') ++i;

  if (value >= 0x80 && value <= 0x9F) {
    value = kWindows1252[value - 0x80];
  } else if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    value = 0xFFFD;
  }
  support::appendRune(out, value);
  return i;
}

void appendReference(std::string& out, const NamedCharacterReference& ref) {
  support::appendRune(out, ref.first);
  if (ref.second != 0) support::appendRune(out, ref.second);
}

// Decodes a named reference at the start of `s` (which begins with "&").
// Returns the bytes consumed, or 0 when no name of the table matches.
std::size_t decodeNamed(std::string_view s, std::string& out) {
  std::size_t end = 1;
  while (end < s.size() && isAsciiAlnum(s[end])) ++end;
  if (end == 1) return 0;
  std::size_t withSemicolon = (end < s.size() && s[end] == ';') ? end + 1 : end;
  if (auto* ref = findNamedCharacterReference(s.substr(1, withSemicolon - 1))) {
    appendReference(out, *ref);
    return withSemicolon;
  }
  // The legacy names may stand without ";" and run into the following text.
  std::size_t longest = std::min(end - 1, kLongestNameWithoutSemicolon);
  if (withSemicolon == end) longest = std::min(longest, end - 2);  // the whole run failed above
  for (std::size_t len = longest; len >= 2; --len) {
    if (auto* ref = findNamedCharacterReference(s.substr(1, len))) {
      appendReference(out, *ref);
      return 1 + len;
    }
  }
  return 0;
}

}  // namespace

const NamedCharacterReference* findNamedCharacterReference(std::string_view name) {
  const NamedCharacterReference* begin = kNamedCharacterReferences;
  const NamedCharacterReference* end = begin + kNamedCharacterReferenceCount;
  auto it = std::lower_bound(
      begin, end, name, [](const NamedCharacterReference& ref, std::string_view n) { return ref.name < n; });
  if (it != end && it->name == name) return it;
  return nullptr;
}

std::string unescapeHtml(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(copied, amp - copied));
    std::string_view rest = text.substr(amp);
    std::size_t used = 0;
    if (rest.size() > 1 && rest[1] == '#') {
      used = decodeNumeric(rest, out);
    } else {
      used = decodeNamed(rest, out);
    }
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    copied = amp + used;
    amp = text.find('&', copied);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tmpl
