// Decimal and hexadecimal text of 64-bit floats, as the printf-style
// formatter and the printed form of values use them.
#pragma once

#include <string>

namespace tmpl {

// Appends the text of `v` in the form selected by `verb`:
//   'e' / 'E'  d.ddddde±dd          (precision = digits after the point)
//   'f'        ddd.dddd             (precision = digits after the point)
//   'g' / 'G'  'e' form when the decimal exponent is below -4 or at least the
//              precision, else 'f' form, without trailing zeros (precision =
//              significant digits)
//   'x' / 'X'  -0x1.hhhhp±dd        (precision = hexadecimal digits after the point)
//   'b'        mantissa "p" binary exponent, e.g. 4503599627370496p-52
// A negative `precision` asks for the fewest digits that read back to the
// same value; for 'g' the exponent form is then used when the exponent is
// below -4 or at least 6. The text starts with '-' for negative values
// (including -0); infinities are "+Inf" and "-Inf", NaN is "NaN".
// With `bitSize` 32 the value is taken as a 32-bit float: the shortest digits
// are those that read back to that float, and 'b' / 'x' show its layout.
void appendFloat(std::string& out, double v, char verb, int precision, int bitSize = 64);

// The printed form of a float: shortest round-trip digits, 'g' rules.
inline void appendShortestFloat(std::string& out, double v) { appendFloat(out, v, 'g', -1); }

}  // namespace tmpl
