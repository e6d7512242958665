// Filtering and percent-encoding of text placed in URLs.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// True unless the text has a scheme (the text before the first ':', when no
// '/' stands before it) other than http, https or mailto in any letter case.
bool isSafeUrl(std::string_view text);

// The text when isSafeUrl holds, else "#ZgotmplZ".
std::string filterUrl(std::string_view text);

// For URL text before any '?' or '#': every byte except ASCII letters,
// digits, "-._~", the reserved characters "!#$&*+,/:;=?@[]" and a '%' that
// starts a two-digit hexadecimal escape becomes "%" and two lower-case
// hexadecimal digits.
std::string normalizeUrl(std::string_view text);

// For a query or fragment: every byte except ASCII letters, digits and
// "-._~" becomes "%" and two lower-case hexadecimal digits.
std::string escapeUrl(std::string_view text);

}  // namespace tmpl
