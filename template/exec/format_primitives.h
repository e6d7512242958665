// One printf-style directive applied to a plain value: the flags, width and
// precision of the directive, and the text of booleans, integers, floats,
// complex numbers, strings and characters under each verb. Everything
// appends to the caller's string.
//
// Each format* function returns false, writing nothing, when the verb does
// not apply to its kind of value; the caller then writes the "%!" marker,
// which needs the value's type name.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

struct FormatFlags {
  bool plus = false;    // '+': always a sign; %+q: ASCII-only quoting
  bool minus = false;   // '-': pad on the right
  bool sharp = false;   // '#': alternate form (0x, 0, leading point, %#U, backquotes)
  bool space = false;   // ' ': blank for the sign of positive numbers; %x on strings: blanks between bytes
  bool zero = false;    // '0': pad with leading zeros
  bool plusV = false;   // %+v: field names of records
  bool sharpV = false;  // %#v: source-like form
  bool widthPresent = false;
  bool precisionPresent = false;
  int width = 0;
  int precision = 0;
};

// Width and precision above this are refused by the directive parser.
constexpr int kMaxWidthOrPrecision = 1000000;

// Number of UTF-8 characters in `s` (an invalid byte counts as one).
size_t runeCount(std::string_view s);

// `count` pad bytes: '0' with the zero flag, else blanks.
void appendPadding(std::string& out, const FormatFlags& f, int count);

// `text` padded to the width (counted in characters), on the left or, with
// the minus flag, on the right.
void appendPadded(std::string& out, const FormatFlags& f, std::string_view text);

// Verbs v t.
bool formatBool(std::string& out, const FormatFlags& f, bool value, char32_t verb);

// Verbs v d b o O x X c q U. `bits` holds the value; `isSigned` says whether
// it is read as int64_t.
bool formatInteger(std::string& out, const FormatFlags& f, uint64_t bits, bool isSigned, char32_t verb);

// Verbs v b e E f F g G x X. `bitSize` 32 for a 32-bit float.
bool formatFloat(std::string& out, const FormatFlags& f, double value, char32_t verb, int bitSize = 64);

// Same verbs; "(" real, imaginary with its sign, "i)". `bitSize` 64 for a
// complex number of two 32-bit floats.
bool formatComplex(std::string& out, const FormatFlags& f, std::complex<double> value, char32_t verb,
                   int bitSize = 128);

// Verbs v s q x X (%#v quotes). The zero flag is ignored: texts are padded
// with blanks.
bool formatString(std::string& out, const FormatFlags& f, std::string_view value, char32_t verb);

// Plain pieces, exposed for the value printer.
void formatIntegerBase(std::string& out, const FormatFlags& f, uint64_t bits, bool isSigned, int base,
                       char32_t verb);
void formatQuotedString(std::string& out, const FormatFlags& f, std::string_view s);
void formatHexBytes(std::string& out, const FormatFlags& f, std::string_view bytes, bool upper);

}  // namespace tmpl
