/*
 * Decodes and encodes UTF-8 by hand and builds quoted forms of text for messages, taking only
 * character categories from utf8proc. Quoting copies plain ASCII runs whole and sends the rest
 * through decodeRune, then either escapes the raw byte or hands the character to
 * appendEscapedRune. Loops over text advance by the size that decodeRune reports, which is at
 * least 1 for non-empty input, so they end even on invalid bytes.
 */
#include "support/quote.h"

#include <utf8proc.h>

namespace support {
namespace {
const char kHex[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";
}  // namespace

// The space is accepted up front because the switch leaves out the separator categories; a
// no-break space (U+00A0) is therefore unprintable.
bool isPrintableRune(char32_t r) {
  if (r == ' ') return true;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

char32_t decodeRune(std::string_view s, int& size) {
  if (s.empty()) {
    size = 0;
    return 0xFFFD;
  }
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    size = 1;
    return b0;
  }
  int need;
  char32_t r;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong forms and F5 and above would pass U+10FFFF, so
  // they fall to the invalid case. `min` is the smallest value that needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    size = 1;
    return 0xFFFD;
  }
  if (s.size() < static_cast<size_t>(need) + 1) {
    size = 1;
    return 0xFFFD;
  }
  // For C3 A9, r starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      size = 1;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone can't show: E0 80 80 decodes to 0, below its min of 0x800,
  // and ED A0 80 decodes to the surrogate D800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    size = 1;
    return 0xFFFD;
  }
  size = need + 1;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// The quote and the backslash are tested first because both are printable and would otherwise be
// copied bare. The other quote character needs no escape.
void appendEscapedRune(std::string& out, char32_t r, char quoteChar, bool asciiOnly) {
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if ((!asciiOnly || r < 0x80) && isPrintableRune(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  // Only control characters get here with a value below 0x80, so two hex digits are enough.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s, char quoteChar, bool asciiOnly) {
  out += quoteChar;
  while (!s.empty()) {
    // Printable ASCII other than the quote and the backslash stands for
    // itself: copy such runs whole.
    std::size_t run = 0;
    while (run < s.size() && s[run] >= ' ' && s[run] <= '~' && s[run] != quoteChar && s[run] != '\\') ++run;
    if (run > 0) {
      out.append(s.substr(0, run));
      s.remove_prefix(run);
      continue;
    }
    int size = 0;
    char32_t r = decodeRune(s, size);
    // Size 1 marks an invalid byte; a genuine U+FFFD in the text is three bytes long and is
    // treated as a character. The raw byte is shown, so a stray FF prints as \xff.
    if (r == 0xFFFD && size == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      appendEscapedRune(out, r, quoteChar, asciiOnly);
    }
    s.remove_prefix(static_cast<size_t>(size));
  }
  out += quoteChar;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, '"');
  return out;
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  std::string out = "'";
  // Replaced before escaping, so a surrogate is shown as U+FFFD and not by its own number.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

std::string formatRuneU(char32_t r) {
  std::string out = "U+";
  // Widens past four digits only while higher bits remain: for 0x1F600 a shift by 16 leaves 1, a
  // shift by 20 leaves 0, so five digits are printed.
  int digits = 4;
  while (digits < 8 && (static_cast<uint64_t>(r) >> (digits * 4)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) out += kHexUpper[(r >> (i * 4)) & 0xF];
  if (isPrintableRune(r)) {
    out += " '";
    appendRune(out, r);
    out += '\'';
  }
  return out;
}

}  // namespace support
