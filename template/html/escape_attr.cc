#include "template/html/escape_attr.h"

#include <utf8proc.h>

#include "support/quote.h"
#include "template/html/attr_type.h"
#include "template/html/failsafe.h"

namespace tmpl {
namespace {

// Lower-cases by the Unicode simple mappings, so that characters such as the
// Kelvin sign, which lower-case to ASCII letters, are judged as those letters.
std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    int size = 0;
    const char32_t r = support::decodeRune(text.substr(i), size);
    support::appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += static_cast<std::size_t>(size);
  }
  return out;
}

bool isLowerAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string filterHtmlAttrName(std::string_view text) {
  if (text.empty()) return std::string(kFilterFailsafe);
  std::string lower = toLower(text);
  if (attrContentType(lower) != AttrContent::Plain) return std::string(kFilterFailsafe);
  for (char c : lower) {
    if (!isLowerAsciiAlnum(c)) return std::string(kFilterFailsafe);
  }
  return lower;
}

}  // namespace tmpl
