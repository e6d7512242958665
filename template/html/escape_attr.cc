#include "template/html/escape_attr.h"

#include "support/unicode_case.h"
#include "template/html/attr_type.h"
#include "template/html/failsafe.h"

namespace tmpl {
namespace {

bool isLowerAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string filterHtmlAttrName(std::string_view text) {
  if (text.empty()) return std::string(kFilterFailsafe);
  // Lower-cased by the Unicode mappings, so that characters such as the
  // Kelvin sign, which lower-case to ASCII letters, are judged as those letters.
  std::string lower = support::lowerUnicode(text);
  if (attrContentType(lower) != AttrContent::Plain) return std::string(kFilterFailsafe);
  for (char c : lower) {
    if (!isLowerAsciiAlnum(c)) return std::string(kFilterFailsafe);
  }
  return lower;
}

}  // namespace tmpl
