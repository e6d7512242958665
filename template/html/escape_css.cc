/*
 * Text is turned into CSS escapes, turned back from them, or vetted as a bare CSS value. Escaping
 * looks each ASCII byte up in a table built at compile time and copies the unchanged runs between
 * replacements. Decoding jumps from one backslash to the next. The value filter decodes first and
 * inspects the result, so an escaped character is judged like a plain one.
 */
#include "template/html/escape_css.h"

#include <array>

#include "support/ascii.h"
#include "support/quote.h"
#include "template/html/failsafe.h"

namespace tmpl {
namespace {

using ReplacementTable = std::array<std::string_view, 128>;

// An entry left empty means the byte is copied as it is.
constexpr ReplacementTable makeCssTable() {
  ReplacementTable t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}

constexpr ReplacementTable kCssTable = makeCssTable();

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isCssSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The length of the one optional white space after a hexadecimal escape.
std::size_t cssSpaceLength(std::string_view rest) {
  // The pair must be tested before the single characters, or CR alone would match and LF would
  // stay behind as text.
  if (rest.starts_with("\r\n")) return 2;
  if (!rest.empty() && isCssSpace(rest[0])) return 1;
  return 0;
}

bool isAsciiNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool refusedInCssValue(char c) {
  switch (c) {
    case '\0':
    case '"':
    case '\'':
    case '(':
    case ')':
    case '/':
    case ';':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '`':
    case '{':
    case '}': return true;
    default: return false;
  }
}

}  // namespace

std::string escapeCss(std::string_view text) {
  std::string out;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The range test comes first because the table has only 128 entries; bytes of multi-byte UTF-8
    // sequences are thus copied.
    if (c >= 0x80 || kCssTable[c].empty()) continue;
    if (written == 0) out.reserve(text.size() + 16);
    out.append(text.substr(written, i - written));
    out.append(kCssTable[c]);
    written = i + 1;
    // The blank ends the hexadecimal escape: "a:b" gives "a\3a b", since "\3ab" would read as one
    // code point, while "a:z" gives "a\3az".
    if (c != '\\' && (written == text.size() || isHexDigit(text[written]) || isCssSpace(text[written]))) {
      out.push_back(' ');
    }
  }
  if (written == 0) return std::string(text);
  out.append(text.substr(written));
  return out;
}

std::string decodeCss(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t backslash = text.find('\\', i);
    if (backslash == std::string_view::npos) backslash = text.size();
    out.append(text.substr(i, backslash - i));
    i = backslash;
    if (i + 1 >= text.size()) break;  // nothing, or a lone backslash at the end
    if (isHexDigit(text[i + 1])) {
      std::size_t end = i + 1;
      char32_t r = 0;
      while (end < text.size() && end < i + 7 && isHexDigit(text[end])) {
        r = r * 16 + static_cast<char32_t>(support::hexDigitValue(text[end]));
        ++end;
      }
      // For "\110000" the value 0x110000 is too large, so it falls back to 0x11000 and the final
      // "0" is copied later. Five digits reach at most 0xFFFFF, so one step back is enough.
      if (r > 0x10FFFF) {
        // Six digits beyond the Unicode range: the last one is ordinary text.
        r /= 16;
        --end;
      }
      support::appendRune(out, r);
      i = end + cssSpaceLength(text.substr(end));
    } else {
      // The whole character is copied and skipped, so the second backslash of a pair cannot begin
      // another escape.
      int size = 0;
      support::decodeRune(text.substr(i + 1), size);
      out.append(text.substr(i + 1, static_cast<std::size_t>(size)));
      i += 1 + static_cast<std::size_t>(size);
    }
  }
  return out;
}

std::string filterCssValue(std::string_view text) {
  std::string decoded = decodeCss(text);
  std::string name;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];
    if (refusedInCssValue(c)) return std::string(kFilterFailsafe);
    if (c == '-' && i > 0 && decoded[i - 1] == '-') return std::string(kFilterFailsafe);
    if (isAsciiNameByte(c)) name.push_back(support::lowerAscii(c));
  }
  if (name.find("expression") != std::string::npos || name.find("mozbinding") != std::string::npos) {
    return std::string(kFilterFailsafe);
  }
  // Backslashes were refused above, so the returned text holds no escapes that could be decoded
  // again.
  return decoded;
}

}  // namespace tmpl
