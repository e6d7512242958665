// Escaping of text for CSS strings, and the filter for values placed in CSS
// outside strings (property values, selectors).
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// For CSS strings and URLs: NUL, tab, line feed, form feed, carriage return,
// '"', '&', '\'', '(', ')', '+', '/', ':', ';', '<', '>', '{' and '}' become a
// backslash and their lower-case hexadecimal code ("\3a"); a blank follows
// such an escape when the text ends there or the next byte is a hexadecimal
// digit or CSS white space, so the escape cannot run into it. A backslash
// becomes "\\".
std::string escapeCss(std::string_view text);

// Decodes CSS escapes: a backslash with one to six hexadecimal digits is that
// code point (followed by one optional white space character, CR LF counting
// as one); a backslash before any other character is that character. A
// backslash at the very end is dropped.
std::string decodeCss(std::string_view text);

// The decoded text when it is a harmless CSS value; "ZgotmplZ" when the
// decoded text holds NUL, a quote, '(', ')', '/', ';', '@', '[', '\\', ']',
// '`', '{', '}' or "--", or when its name characters (ASCII letters, digits,
// '-', '_'), lower-cased and taken together, contain "expression" or
// "mozbinding".
std::string filterCssValue(std::string_view text);

}  // namespace tmpl
