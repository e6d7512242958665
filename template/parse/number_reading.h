// Reading of number tokens: every reading (signed, unsigned, float, complex)
// that succeeds, or the error message when none does.
#pragma once

#include <string>
#include <string_view>

#include "template/parse/tree.h"

namespace tmpl {

// Fills the readings of `node` from node.text. `charConstant` and `complex`
// say which kind of token the lexer produced. Returns the error message
// ("illegal number syntax: ...", "integer overflow: ...", "invalid
// syntax", ...) or an empty string on success.
std::string readNumber(NumberNode& node, bool charConstant, bool complex);

// Decimal float text ([+-]digits[.digits][e[+-]digits], correctly rounded);
// false for bad syntax or a value beyond the float64 range.
bool parseDecimalFloat(std::string_view text, double& out, bool& outOfRange);

}  // namespace tmpl
