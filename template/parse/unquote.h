// Decoding of quoted template strings, raw strings and character constants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tmpl {

// Decodes the first character of `s`, an escape or a plain character, as it
// stands inside a literal quoted with `quote` (a double or single quote).
// Escapes: \a \b \f \n \r \t \v \\, \ before the literal's own quote, three
// octal digits (at most \377), \x with two hex digits (one byte), \u with four
// and \U with eight (at most U+10FFFF). An invalid UTF-8 byte reads as
// U+FFFD. Returns false for anything else.
struct DecodedChar {
  char32_t value = 0;
  bool multibyte = false;  // value is a character (else a single byte)
  std::string_view tail;
};
bool decodeQuotedChar(std::string_view s, char quote, DecodedChar& out);

// The value of a string literal as written: "..." with escapes, `...` with
// every carriage return removed, or '...' holding one character. Nothing
// for a literal that cannot be decoded.
std::optional<std::string> unquote(std::string_view literal);

}  // namespace tmpl
