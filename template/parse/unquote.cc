/*
 * Turns quoted literals into the bytes they stand for. unquote checks the delimiters, handles raw
 * strings itself, and otherwise calls decodeQuotedChar repeatedly, continuing from the tail each
 * call hands back. The multibyte flag passed between them decides whether a value is written as
 * one raw byte or encoded as UTF-8.
 */
#include "template/parse/unquote.h"

#include "support/ascii.h"
#include "support/quote.h"

namespace tmpl {

// On success out.tail is a view into the caller's buffer, which must outlive it. On failure out
// may be partly written and must not be used.
bool decodeQuotedChar(std::string_view s, char quote, DecodedChar& out) {
  if (s.empty()) return false;
  auto c = static_cast<unsigned char>(s[0]);
  // A bare delimiter inside the body would have ended the literal earlier.
  if (c == static_cast<unsigned char>(quote)) return false;
  if (c >= 0x80) {
    int size = 0;
    out.value = support::decodeRune(s, size);
    out.multibyte = true;
    out.tail = s.substr(static_cast<size_t>(size));
    return true;
  }
  if (c != '\\') {
    out.value = c;
    out.multibyte = false;
    out.tail = s.substr(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  out.multibyte = false;
  switch (e) {
    case 'a': out.value = '\a'; break;
    case 'b': out.value = '\b'; break;
    case 'f': out.value = '\f'; break;
    case 'n': out.value = '\n'; break;
    case 'r': out.value = '\r'; break;
    case 't': out.value = '\t'; break;
    case 'v': out.value = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      // Eight digits of four bits exactly fill char32_t, so nothing is shifted out before the
      // range check below.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int x = support::hexDigitValue(s[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      if (e != 'x') {
        if (v > 0x10FFFF) return false;
        out.multibyte = true;
      }
      out.value = v;
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<char32_t>(x);
      }
      s.remove_prefix(2);
      // Three octal digits can reach 511, but the result must fit one byte: \377 gives 255, \400
      // gives 256 and is refused.
      if (v > 255) return false;
      out.value = v;
      break;
    }
    case '\\': out.value = '\\'; break;
    case '\'':
    case '"':
      // Only the literal's own delimiter may be escaped, so \' fails inside double quotes.
      if (e != quote) return false;
      out.value = static_cast<char32_t>(e);
      break;
    default: return false;
  }
  out.tail = s;
  return true;
}

std::optional<std::string> unquote(std::string_view literal) {
  size_t n = literal.size();
  // A lone quote character would otherwise match itself as both opening and closing delimiter.
  if (n < 2) return std::nullopt;
  char quote = literal[0];
  if (quote != literal[n - 1]) return std::nullopt;
  std::string_view s = literal.substr(1, n - 2);
  if (quote == '`') {
    if (s.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  if (s.find('\n') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedChar d;
    if (!decodeQuotedChar(s, quote, d)) return std::nullopt;
    s = d.tail;
    // Casting to char keeps escaped bytes from 0x80 to 0xFF as they are; passing them to
    // appendRune would encode them as characters.
    if (d.value < 0x80 || !d.multibyte) {
      out += static_cast<char>(d.value);
    } else {
      support::appendRune(out, d.value);
    }
    if (quote == '\'' && !s.empty()) return std::nullopt;  // one character only
  }
  return out;
}

}  // namespace tmpl
