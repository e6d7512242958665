// Lower-casing of UTF-8 text by the Unicode simple case mappings.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Every character of `text` by its simple lower-case mapping, so that
// characters such as the Kelvin sign, which lower-case to ASCII letters,
// become those letters. Invalid UTF-8 becomes U+FFFD, byte by byte.
std::string lowerUnicode(std::string_view text);

}  // namespace support
