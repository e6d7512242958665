// The names of the built-in functions, known to the parser in every template.
#pragma once

#include <string_view>

namespace tmpl {

// True for "and", "call", "eq", "ge", "gt", "html", "index", "js", "le",
// "len", "lt", "ne", "not", "or", "print", "printf", "println", "urlquery".
bool isBuiltinFunctionName(std::string_view name);

}  // namespace tmpl
