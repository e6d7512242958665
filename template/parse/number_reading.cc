/*
 * Turns the text of a numeric constant into the readings it allows: signed, unsigned, floating and
 * complex, each with its own flag. Character, complex and imaginary constants take their own paths
 * in readNumber; other text is tried as an integer first and as a float only if that fails. Whole
 * floats then gain integer readings where they fit, as 1e3 does. Flags are not cleared first, so
 * the node must come in with all of them unset. An empty result string means success, and any
 * other is the error message.
 */
#include "template/parse/number_reading.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "support/quote.h"
#include "template/parse/unquote.h"

namespace tmpl {
namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Unsigned integer with base prefixes "0x"/"0X" (hexadecimal) and "0"
// (octal); no sign.
bool parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0' && s.size() > 1 && (s[1] == 'x' || s[1] == 'X')) {
    if (s.size() < 3) return false;
    base = 16;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    base = 8;
    // A lone 0 leaves nothing to read and yields 0; 010 leaves 10 in base 8, which is 8.
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return false;
    // Tests before multiplying, as the product could wrap. In base 10 with v =
    // 1844674407370955161, the digit 5 still fits and gives the maximum, while 6 lowers the limit
    // to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

bool parseSigned(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!parseUnsigned(s, u)) return false;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!negative && u >= kCutoff) return false;
  if (negative && u > kCutoff) return false;
  // The magnitude 2^63 gets here only with a minus; subtracting in unsigned arithmetic reaches the
  // lowest int64, where negating a signed value would overflow.
  out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// The integer readings of a float, where it is whole and in range.
void integerReadingsOfFloat(NumberNode& n, double f) {
  if (std::trunc(f) != f) return;
  // The upper bound is 2^63 itself, excluded, because the largest int64 has no exact double; a
  // cast outside the range would be undefined. An integer reading already present is kept.
  if (!n.isInt && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
    n.isInt = true;
    n.int64Value = static_cast<int64_t>(f);
  }
  if (!n.isUint && f >= 0 && f < 18446744073709551616.0) {
    n.isUint = true;
    n.uint64Value = static_cast<uint64_t>(f);
  }
}

void simplifyComplex(NumberNode& n) {
  // 1+0i gains float and integer readings of 1; 2i stays complex only.
  n.isFloat = n.complexValue.imag() == 0;
  if (n.isFloat) {
    n.float64Value = n.complexValue.real();
    integerReadingsOfFloat(n, n.float64Value);
  }
}

// Scans a complex constant the way the formatted-input scanner reads one:
// a float token, a sign, a float token, "i".
std::string scanComplex(std::string_view text, std::complex<double>& out) {
  size_t i = 0;
  auto accept = [&](std::string_view set) {
    if (i < text.size() && set.find(text[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  auto floatToken = [&]() {
    size_t start = i;
    // The partial matches of "nan" and "inf" stay consumed, as in the scanner.
    if (accept("nN") && accept("aA") && accept("nN")) return text.substr(start, i - start);
    accept("+-");
    if (accept("iI") && accept("nN") && accept("fF")) return text.substr(start, i - start);
    while (accept("0123456789")) {}
    if (accept(".")) {
      while (accept("0123456789")) {}
    }
    if (accept("eEp")) {
      accept("+-");
      while (accept("0123456789")) {}
    }
    return text.substr(start, i - start);
  };
  // A complex constant that does not read is reported like any number
  // without a reading.
  const std::string complexError = "illegal number syntax: " + support::quote(text);
  bool parens = accept("(");
  std::string_view realText = floatToken();
  size_t signAt = i;
  // Takes the sign between the parts, which floatToken left unread: for 1+2i the real text is 1
  // and the imaginary text becomes +2.
  if (!accept("+-")) return complexError;
  std::string imagText(text.substr(signAt, 1));
  imagText += floatToken();
  if (!accept("i")) return complexError;
  if (parens && !accept(")")) return complexError;
  double re = 0, im = 0;
  bool range = false;
  // Stricter than the scan: nan, inf and an exponent written with p get this far and are refused
  // here.
  if (!parseDecimalFloat(realText, re, range)) return complexError;
  if (!parseDecimalFloat(imagText, im, range)) return complexError;
  out = {re, im};
  return "";
}

}  // namespace

bool parseDecimalFloat(std::string_view s, double& out, bool& outOfRange) {
  outOfRange = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool sawDigits = false;
  while (i < s.size() && isDecimalDigit(s[i])) {
    ++i;
    sawDigits = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDecimalDigit(s[i])) {
      ++i;
      sawDigits = true;
    }
  }
  if (!sawDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDecimalDigit(s[i])) return false;
    while (i < s.size() && isDecimalDigit(s[i])) ++i;
  }
  if (i != s.size()) return false;
  // The grammar is checked above since strtod would also take hexadecimal, inf and nan and stop
  // quietly at trailing text; the copy gives it the terminating zero a view may lack.
  std::string copy(s);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) {
    outOfRange = true;
    return false;
  }
  out = v;  // underflow to zero or a subnormal is a valid reading
  return true;
}

std::string readNumber(NumberNode& n, bool charConstant, bool complex) {
  const std::string& text = n.text;
  if (charConstant) {
    DecodedChar d;
    if (text.size() < 2 || !decodeQuotedChar(std::string_view(text).substr(1), text[0], d)) {
      return "invalid syntax";
    }
    if (d.tail != "'") return "malformed character constant: " + text;
    n.isInt = n.isUint = n.isFloat = true;
    n.int64Value = static_cast<int64_t>(d.value);
    n.uint64Value = static_cast<uint64_t>(d.value);
    n.float64Value = static_cast<double>(d.value);
    return "";
  }
  if (complex) {
    std::string err = scanComplex(text, n.complexValue);
    if (!err.empty()) return err;
    n.isComplex = true;
    simplifyComplex(n);
    return "";
  }
  // An imaginary constant is complex (and more only when zero).
  if (!text.empty() && text.back() == 'i') {
    double f = 0;
    bool range = false;
    if (parseDecimalFloat(std::string_view(text).substr(0, text.size() - 1), f, range)) {
      n.isComplex = true;
      n.complexValue = {0, f};
      simplifyComplex(n);
      return "";
    }
  }
  uint64_t u = 0;
  if (parseUnsigned(text, u)) {
    n.isUint = true;
    n.uint64Value = u;
  }
  int64_t i = 0;
  if (parseSigned(text, i)) {
    n.isInt = true;
    n.int64Value = i;
    if (i == 0) {  // -0 has both readings
      n.isUint = true;
      // u is 0 here in either case: for 0 it was read as such, and for -0 parseUnsigned refused
      // the sign without writing it.
      n.uint64Value = u;
    }
  }
  if (n.isInt) {
    n.isFloat = true;
    // May round: 9007199254740993 becomes 9007199254740992, while the integer reading stays exact.
    n.float64Value = static_cast<double>(n.int64Value);
  } else if (n.isUint) {
    n.isFloat = true;
    n.float64Value = static_cast<double>(n.uint64Value);
  } else {
    double f = 0;
    bool range = false;
    if (parseDecimalFloat(text, f, range)) {
      // 18446744073709551616 reads as a float, but without a point or exponent it is an error
      // rather than a rounded value.
      if (text.find_first_of(".eE") == std::string::npos) {
        return "integer overflow: " + support::quote(text);
      }
      n.isFloat = true;
      n.float64Value = f;
      integerReadingsOfFloat(n, f);
    }
  }
  if (!n.isInt && !n.isUint && !n.isFloat) return "illegal number syntax: " + support::quote(text);
  return "";
}

}  // namespace tmpl
