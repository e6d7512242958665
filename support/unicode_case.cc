/*
 * Lower-cases text by decoding, mapping and re-encoding each character; the result can differ in
 * length, as the three-byte Kelvin sign becomes one byte.
 */
#include "support/unicode_case.h"

#include <utf8proc.h>

#include "support/quote.h"

namespace support {

std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    int size = 0;
    const char32_t r = decodeRune(text, size);
    text.remove_prefix(static_cast<size_t>(size));
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  }
  return out;
}

}  // namespace support
