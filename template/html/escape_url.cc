/*
 * Percent-encodes URL text and decides whether a URL's scheme is allowed. filterUrl puts a fixed
 * text in place of whatever isSafeUrl refuses, while normalizeUrl and escapeUrl share
 * percentEncode and differ only in the flag that keeps reserved characters and existing escapes.
 * No state is kept between calls.
 */
#include "template/html/escape_url.h"

#include "support/ascii.h"
#include "template/html/failsafe.h"

namespace tmpl {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isReserved(char c) {
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']': return true;
    default: return false;
  }
}

// Percent-encodes the bytes that are kept neither as unreserved nor, when
// `normalize`, as reserved characters or existing escapes.
std::string percentEncode(std::string_view text, bool normalize) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isUnreserved(c)) continue;
    if (normalize && isReserved(c)) continue;
    // Both digits must be present: "%4" at the end of the text fails the bound and becomes "%254".
    if (normalize && c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      continue;
    }
    if (written == 0) out.reserve(text.size() + 16);
    out.append(text.substr(written, i - written));
    // Without the cast a signed char such as 0xC3 would shift to a negative index; as a byte it
    // gives "%c3".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
    written = i + 1;
  }
  // An encoded byte sets `written` to at least 1, so 0 means that nothing changed.
  if (written == 0) return std::string(text);
  out.append(text.substr(written));
  return out;
}

}  // namespace

bool isSafeUrl(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  // An empty scheme, as in ":x", matches none of the allowed names and is refused.
  const std::string_view scheme = text.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  return support::equalFoldAscii(scheme, "http") || support::equalFoldAscii(scheme, "https") ||
         support::equalFoldAscii(scheme, "mailto");
}

std::string filterUrl(std::string_view text) {
  if (isSafeUrl(text)) return std::string(text);
  std::string out = "#";
  out.append(kFilterFailsafe);
  return out;
}

std::string normalizeUrl(std::string_view text) { return percentEncode(text, true); }

std::string escapeUrl(std::string_view text) { return percentEncode(text, false); }

}  // namespace tmpl
