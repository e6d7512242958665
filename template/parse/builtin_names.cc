/*
 * Answers whether a word names a built-in function by binary search, which works only while the
 * table stays in ascending byte order.
 */
#include "template/parse/builtin_names.h"

#include <algorithm>
#include <array>

namespace tmpl {

bool isBuiltinFunctionName(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "and", "call", "eq", "ge",  "gt", "html",  "index",  "js",      "le",
      "len", "lt",   "ne", "not", "or", "print", "printf", "println", "urlquery"};
  return std::binary_search(kNames.begin(), kNames.end(), name);
}

}  // namespace tmpl
