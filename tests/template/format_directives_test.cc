// The directive walk and the per-kind verbs, driven with plain C++ values.
#include "template/exec/format_directives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "template/exec/format_primitives.h"

namespace tmpl {
namespace {

using Plain = std::variant<int64_t, uint64_t, double, std::complex<double>, std::string, bool>;

// The table is indexed by the variant's position, so its order must match the alternatives of
// Plain. These names end up in expected text such as "%!d(string=hi)".
const char* typeNameOf(const Plain& p) {
  static const char* const names[] = {"int", "uint", "float64", "complex128", "string", "bool"};
  return names[p.index()];
}

// Routes the value to the formatter for its kind and returns false if that kind has no such verb.
// A signed integer goes in as its 64-bit pattern plus a true flag, which lets INT64_MIN pass
// through without a negation that would overflow.
bool formatPlain(std::string& out, const FormatFlags& f, const Plain& p, char32_t verb) {
  switch (p.index()) {
    case 0: return formatInteger(out, f, static_cast<uint64_t>(std::get<0>(p)), true, verb);
    case 1: return formatInteger(out, f, std::get<1>(p), false, verb);
    case 2: return formatFloat(out, f, std::get<2>(p), verb);
    case 3: return formatComplex(out, f, std::get<3>(p), verb);
    case 4: return formatString(out, f, std::get<4>(p), verb);
    // Covers bool, the sixth alternative. A seventh one added to Plain would also land here and
    // make std::get throw, so it needs its own case as well as a name in typeNameOf.
    default: return formatBool(out, f, std::get<5>(p), verb);
  }
}

// Holds a reference to the caller's vector and copies nothing, so the vector must outlive the
// list. The test meets this by passing the arguments of its own parameter.
class PlainArguments : public FormatArgumentList {
 public:
  explicit PlainArguments(const std::vector<Plain>& args) : args_(args) {}
  size_t count() const override { return args_.size(); }
  // Tries the verb first and falls back to a marker that wraps the value printed with 'v'. The
  // fallback keeps the directive's flags, so "%5z" with 1 gives "%!z(int=    1)", padded inside
  // the parentheses. The marker comes out whole only because a refused verb leaves the output
  // untouched.
  void print(std::string& out, const FormatFlags& f, size_t i, char32_t verb) const override {
    if (formatPlain(out, f, args_[i], verb)) return;
    appendBadVerbOpening(out, verb, typeNameOf(args_[i]));
    formatPlain(out, f, args_[i], 'v');
    out += ')';
  }
  // Starts from fresh flags because leftover arguments belong to no directive, so no width or sign
  // from the format reaches them.
  void printTypeAndValue(std::string& out, size_t i) const override {
    out += typeNameOf(args_[i]);
    out += '=';
    formatPlain(out, FormatFlags{}, args_[i], 'v');
  }
  // Supplies '*' widths and precisions. Only the signed alternative counts, so 4.5 is refused, and
  // the range is tested before the cast so that a large value cannot be cut down to a plausible
  // one. On false, value is left as it was. 10000000 does pass here, so its BADWIDTH result comes
  // from a limit in the walk.
  bool asInt(size_t i, int& value) const override {
    if (args_[i].index() != 0) return false;
    int64_t v = std::get<0>(args_[i]);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    value = static_cast<int>(v);
    return true;
  }

 private:
  const std::vector<Plain>& args_;
};

struct DirectiveCase {
  std::string format;
  std::vector<Plain> args;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DirectiveCase.
void PrintTo(const DirectiveCase& c, std::ostream* os) { *os << "format " << c.format; }

class DirectiveTest : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(DirectiveTest, Formats) {
  const DirectiveCase& c = GetParam();
  // Text already present proves that the walk appends, and that padding is not measured from the
  // start of the string.
  std::string out = "pre:";
  appendFormatted(out, c.format, PlainArguments(c.args));
  EXPECT_EQ(out, "pre:" + c.expected) << c.format;
}

// The helper's parameter type picks the alternative, not the literal: F(3) holds a double, and
// S("hi") cannot turn into a bool through its pointer.
Plain I(int64_t v) { return v; }
Plain U(uint64_t v) { return v; }
Plain F(double v) { return v; }
Plain C(double re, double im) { return std::complex<double>(re, im); }
Plain S(std::string v) { return v; }
Plain B(bool v) { return v; }

const double kInf = std::numeric_limits<double>::infinity();

// Zero padding gives way to '-' and to a precision: "%08.3d" with 7 is three digits behind five
// spaces. A sign counts towards the zero-padded width but the 0x prefix does not, so "%05d" of -42
// is "-0042" while "%#08x" of 255 has eight digits after the prefix. Zero with precision 0 prints
// no digits. An invalid code point under %c becomes U+FFFD, while %U shows the raw 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Integers, DirectiveTest,
    ::testing::Values(
        DirectiveCase{"%d", {I(42)}, "42"}, DirectiveCase{"%d", {I(-42)}, "-42"},
        DirectiveCase{"%v", {I(INT64_MIN)}, "-9223372036854775808"},
        DirectiveCase{"%d", {U(UINT64_MAX)}, "18446744073709551615"},
        DirectiveCase{"%5d|%-5d|%05d", {I(42), I(42), I(42)}, "   42|42   |00042"},
        DirectiveCase{"%05d|%+05d|% 05d", {I(-42), I(42), I(42)}, "-0042|+0042| 0042"},
        DirectiveCase{"%-05d|", {I(7)}, "7    |"}, DirectiveCase{"%+d|% d", {I(5), I(5)}, "+5| 5"},
        DirectiveCase{"%.3d|%8.3d|%08.3d", {I(7), I(-7), I(7)}, "007|    -007|     007"},
        DirectiveCase{"[%.0d]|[%3.0d]", {I(0), I(0)}, "[]|[   ]"},
        DirectiveCase{"%x|%X|%#x|%#X", {I(255), I(255), I(255), I(255)}, "ff|FF|0xff|0XFF"},
        DirectiveCase{"%x", {I(-255)}, "-ff"}, DirectiveCase{"%#08x", {I(255)}, "0x000000ff"},
        DirectiveCase{"%o|%#o|%O|%#o", {I(8), I(8), I(8), I(0)}, "10|010|0o10|0"},
        DirectiveCase{"%b|%#b", {I(5), I(5)}, "101|0b101"},
        DirectiveCase{"%c|%c|%c", {I(65), I(0x4E16), I(-1)}, "A|\xE4\xB8\x96|\xEF\xBF\xBD"},
        DirectiveCase{"%q|%q|%+q|%q", {I('x'), I('\''), I(0x4E16), I(0x0A)}, "'x'|'\\''|'\\u4e16'|'\\n'"},
        DirectiveCase{"%U|%#U|%#U|%#U",
                      {I(0x23), I(0x23), I(0x4E16), I(0x0A)},
                      "U+0023|U+0023 '#'|U+4E16 '\xE4\xB8\x96'|U+000A"},
        DirectiveCase{
            "%.6U|%#U|%08U", {I(0x23), I(0x1F600), I(0x23)}, "U+000023|U+1F600 '\xF0\x9F\x98\x80'|  U+0023"},
        DirectiveCase{"%U", {I(-1)}, "U+FFFFFFFFFFFFFFFF"}));

// Infinities and NaN are padded with spaces even under '0'. NaN takes a plus from "%+g" but not
// from "%+v". For complex values, width and precision apply to each part separately, so "%8.1f" of
// 1+1i has two fields of eight, and the imaginary part carries its sign regardless of flags. With
// %v the precision counts significant digits, hence "%6.1v" of 2.25 ends in "2".
INSTANTIATE_TEST_SUITE_P(
    Floats, DirectiveTest,
    ::testing::Values(
        DirectiveCase{"%v|%v|%v|%v", {F(1.5), F(1e6), F(100000), F(3)}, "1.5|1e+06|100000|3"},
        DirectiveCase{"%f|%.2f|%6.2f|%-8.3f|",
                      {F(3.14159), F(3.14159), F(3.14159), F(3.14159)},
                      "3.141590|3.14|  3.14|3.142   |"},
        DirectiveCase{
            "%e|%E|%.2e", {F(1234.5678), F(1234.5678), F(1234.5678)}, "1.234568e+03|1.234568E+03|1.23e+03"},
        DirectiveCase{
            "%g|%.3g|%G|%.3G", {F(1e-7), F(3.14159), F(1e-7), F(1234567)}, "1e-07|3.14|1E-07|1.23E+06"},
        DirectiveCase{
            "%08.3f|%+.1f|% .1f|%+08.2f", {F(-3.14159), F(2), F(2), F(2.5)}, "-003.142|+2.0| 2.0|+0002.50"},
        DirectiveCase{"%F|%6.1v", {F(1), F(2.25)}, "1.000000|     2"},
        DirectiveCase{"%#g|%#.3g|%#.0f|%#e", {F(1), F(2), F(3), F(4)}, "1.00000|2.00|3.|4.000000e+00"},
        DirectiveCase{
            "%5v|%05v|%+v|%-6v|", {F(kInf), F(-kInf), F(kInf), F(std::nan(""))}, " +Inf| -Inf|+Inf|NaN   |"},
        DirectiveCase{"%v|%+g|%+v|% v|%05v",
                      {F(std::nan("")), F(std::nan("")), F(std::nan("")), F(std::nan("")), F(std::nan(""))},
                      "NaN|+NaN|NaN| NaN|  NaN"},
        DirectiveCase{"%x|%.1X|%b", {F(1), F(1.5), F(2)}, "0x1p+00|0X1.8P+00|4503599627370496p-51"},
        DirectiveCase{"%v|%.2f|%+v", {C(1, 2), C(1.5, -0.25), C(-1, 0)}, "(1+2i)|(1.50-0.25i)|(-1+0i)"},
        DirectiveCase{"%v|%8.1f", {C(1e6, std::nan("")), C(1, 1)}, "(1e+06+NaNi)|(     1.0    +1.0i)"}));

// Precision counts characters for %s and %q but input bytes for %x, so "%.3s" keeps the five bytes
// of three accented-text characters and "%.1x" of "Hi" is "48". Truncation happens before quoting.
// "%#q" uses backquotes unless the text contains one. The control-byte case passes length 6 so
// that its trailing NUL survives, and the space after \xFF stops the compiler from reading the 'a'
// as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Strings, DirectiveTest,
    ::testing::Values(
        DirectiveCase{"%s|%v|%8s|%-8s|", {S("hi"), S("hi"), S("hi"), S("hi")}, "hi|hi|      hi|hi      |"},
        DirectiveCase{"%.2s|%5.1s|%.3s",
                      {S("hello"), S("hello"), S("\xC3\xA9t\xC3\xA9!")},
                      "he|    h|\xC3\xA9t\xC3\xA9"},
        DirectiveCase{"%4s|%05s|%05q|%06x",
                      {S("\xC3\xA9"), S("ab"), S("ab"), S("ab")},
                      "   \xC3\xA9|   ab| \"ab\"|  6162"},
        DirectiveCase{"%q|%q", {S("hi \"x\"\\"), S("tab\there\n")}, "\"hi \\\"x\\\"\\\\\"|\"tab\\there\\n\""},
        DirectiveCase{"%q", {S(std::string("\x01\x7F\xFF a\0", 6))}, "\"\\x01\\x7f\\xff a\\x00\""},
        DirectiveCase{"%q|%+q",
                      {S("\xE2\x80\xA8 \xC3\xA9"), S("\xC3\xA9\xF0\x9F\x98\x80")},
                      "\"\\u2028 \xC3\xA9\"|\"\\u00e9\\U0001f600\""},
        DirectiveCase{"%#q|%#q|%8q", {S("a\"b"), S("a`b"), S("x")}, "`a\"b`|\"a`b\"|     \"x\""},
        DirectiveCase{
            "%.32q", {S("0123456789abcdefghijklmnopqrstuvwxyz")}, "\"0123456789abcdefghijklmnopqrstuv\""},
        DirectiveCase{"%x|%X|% x|%#x|%# X",
                      {S("Hi!"), S("Hi!"), S("Hi!"), S("Hi!"), S("Hi!")},
                      "486921|486921|48 69 21|0x486921|0X48 0X69 0X21"},
        DirectiveCase{
            "%8x|%-8x|%.1x|[%4x]", {S("Hi"), S("Hi"), S("Hi"), S("")}, "    4869|4869    |48|[    ]"},
        DirectiveCase{"%t|%v|%6t", {B(true), B(false), B(true)}, "true|false|  true"}));

// A bad '*' argument is still consumed, so the value after it prints normally. A negative width
// means left-justify: -3 with 3 gives "3  ". An explicit index moves the cursor, so "%[2]d %d"
// prints arguments 2 and 3, and unused arguments then bring no EXTRA marker. An index must stand
// directly before a '*' or the verb, which is why "%[1]2d" is BADINDEX. A dot without digits means
// precision 0.
INSTANTIATE_TEST_SUITE_P(
    WalkAndMarkers, DirectiveTest,
    ::testing::Values(
        DirectiveCase{"plain text", {}, "plain text"}, DirectiveCase{"100%%", {}, "100%"},
        DirectiveCase{"%5%|%-%", {}, "%|%"}, DirectiveCase{"%d", {S("hi")}, "%!d(string=hi)"},
        DirectiveCase{"%z", {I(1)}, "%!z(int=1)"},
        DirectiveCase{"%s|%t", {I(5), F(1.5)}, "%!s(int=5)|%!t(float64=1.5)"},
        DirectiveCase{"%x", {B(true)}, "%!x(bool=true)"}, DirectiveCase{"%5z", {I(1)}, "%!z(int=    1)"},
        DirectiveCase{"%d %d", {I(1)}, "1 %!d(MISSING)"},
        DirectiveCase{"%\xC3\xA9", {}, "%!\xC3\xA9(MISSING)"},
        DirectiveCase{"%d", {I(1), S("x"), F(2.5)}, "1%!(EXTRA string=x, float64=2.5)"},
        DirectiveCase{"x", {B(true)}, "x%!(EXTRA bool=true)"}, DirectiveCase{"abc%", {}, "abc%!(NOVERB)"},
        DirectiveCase{"%-", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
        DirectiveCase{"%*d|%-*d|%*d", {I(5), I(1), I(3), I(2), I(-3), I(3)}, "    1|2  |3  "},
        DirectiveCase{"%.*f|%*.*f", {I(2), F(3.14159), I(6), I(1), F(2.5)}, "3.14|   2.5"},
        DirectiveCase{"%*d", {S("x"), I(1)}, "%!(BADWIDTH)1"},
        DirectiveCase{"%.*d", {S("x"), I(1)}, "%!(BADPREC)1"},
        DirectiveCase{"%*d", {I(10000000), I(1)}, "%!(BADWIDTH)1"},
        DirectiveCase{"%.*d", {I(-1), I(42)}, "%!(BADPREC)42"},
        DirectiveCase{"%[2]d %[1]d", {I(1), I(2)}, "2 1"},
        DirectiveCase{"%[2]d %d", {I(1), I(2), I(3)}, "2 3"}, DirectiveCase{"%[3]d", {I(1)}, "%!d(BADINDEX)"},
        DirectiveCase{"%[0]d|%[x]d", {I(1)}, "%!d(BADINDEX)|%!d(BADINDEX)"},
        DirectiveCase{"%[1]*d", {I(3), I(4)}, "  4"}, DirectiveCase{"%[2]*[1]d", {I(12), I(5)}, "   12"},
        DirectiveCase{"%[1]2d", {I(1)}, "%!d(BADINDEX)"}, DirectiveCase{"%*[2]d", {I(7)}, "%!d(BADINDEX)"},
        DirectiveCase{"%d %d %#[1]x %#x", {I(16), I(17)}, "16 17 0x10 0x11"},
        DirectiveCase{"%[3]*.[2]*[1]f", {F(12), I(2), I(6)}, " 12.00"},
        DirectiveCase{"%*s|%.*s", {F(4.5), S("hi"), F(4.5), S("hi")}, "%!(BADWIDTH)hi|%!(BADPREC)hi"},
        DirectiveCase{"%99999999999d", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
        DirectiveCase{"%.d|%.f", {I(0), F(2.5)}, "|2"}));

}  // namespace
}  // namespace tmpl
