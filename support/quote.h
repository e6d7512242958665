// Quoting of texts and characters as the programs print them in messages:
// double-quoted with backslash escapes (%q) and the U+XXXX form (%#U).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// Printable by the Unicode tables: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool isPrintableRune(char32_t r);

// Decodes one UTF-8 character at the start of `s`. Returns the code point and
// sets `size` to the bytes used; an invalid or truncated sequence yields
// U+FFFD with size 1, an empty input U+FFFD with size 0.
char32_t decodeRune(std::string_view s, int& size);

// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past U+10FFFF).
void appendRune(std::string& out, char32_t r);

// `s` in double quotes; quotes and backslashes escaped, \a \b \f \n \r \t \v
// for those controls, \xHH for other bytes below 0x20, 0x7F and invalid
// UTF-8, \uHHHH or \UHHHHHHHH for unprintable characters.
// With `asciiOnly`, every character from 128 up is escaped as well.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s, char quoteChar = '"', bool asciiOnly = false);

// `r` in single quotes with the same escapes (a single quote is escaped).
std::string quoteRune(char32_t r, bool asciiOnly = false);

// "U+0023 '#'": U+, at least four upper-case hex digits, then a blank and
// the character in single quotes when it is printable.
std::string formatRuneU(char32_t r);

}  // namespace support
