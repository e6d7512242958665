#include "template/exec/format_float.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tmpl {
namespace {

// Exact decimal expansions of doubles have at most 767 significant digits and
// at most 1074 digits after the point, so asking the conversion for more than
// these limits only adds zeros, which the layout code below adds itself.
constexpr int kMaxSignificantDigits = 800;
constexpr int kMaxFractionDigits = 1100;

// Decimal digits d[0..nd) with the decimal point after `dp` digits: the
// value is 0.d[0]d[1]... × 10^dp. Zero has nd == 0.
struct DecimalDigits {
  char digits[kMaxSignificantDigits + 8];
  int nd = 0;
  int dp = 0;
};

// Reads the digits of a scientific-form conversion "d[.ddd]e±xx".
void parseScientific(std::string_view text, DecimalDigits& d) {
  d.nd = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits[d.nd++] = text[i];
  }
  int exponent = 0;
  std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  while (d.nd > 0 && d.digits[d.nd - 1] == '0') --d.nd;  // trailing zeros carry nothing
  d.dp = d.nd == 0 ? 0 : exponent + 1;
}

// Shortest digits that read back to `v` (v finite, not negative).
void shortestDigits(double v, int bitSize, DecimalDigits& d) {
  char buf[40];
  auto res = bitSize == 32
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  parseScientific(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), d);
}

// `significant` digits of `v`, correctly rounded (v finite, not negative).
void roundedDigits(double v, int significant, DecimalDigits& d) {
  char buf[kMaxSignificantDigits + 16];
  int fraction = std::min(significant, kMaxSignificantDigits) - 1;
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, std::max(fraction, 0));
  parseScientific(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), d);
}

void appendExponentForm(std::string& out, const DecimalDigits& d, int precision, char expChar) {
  out += d.nd == 0 ? '0' : d.digits[0];
  if (precision > 0) {
    out += '.';
    int shown = std::min(d.nd, precision + 1);
    if (shown > 1) out.append(d.digits + 1, static_cast<size_t>(shown - 1));
    out.append(static_cast<size_t>(precision + 1 - std::max(shown, 1)), '0');
  }
  out += expChar;
  int exponent = d.nd == 0 ? 0 : d.dp - 1;
  out += exponent < 0 ? '-' : '+';
  if (exponent < 0) exponent = -exponent;
  if (exponent >= 100) out += static_cast<char>('0' + exponent / 100);
  out += static_cast<char>('0' + exponent / 10 % 10);
  out += static_cast<char>('0' + exponent % 10);
}

void appendPointForm(std::string& out, const DecimalDigits& d, int precision) {
  if (d.dp > 0) {
    int shown = std::min(d.nd, d.dp);
    out.append(d.digits, static_cast<size_t>(shown));
    out.append(static_cast<size_t>(d.dp - shown), '0');
  } else {
    out += '0';
  }
  if (precision > 0) {
    out += '.';
    for (int i = 1; i <= precision; ++i) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd) ? d.digits[j] : '0';
    }
  }
}

void appendGeneralForm(std::string& out, const DecimalDigits& d, int precision, bool shortest, char expChar) {
  int exponentLimit = precision;
  if (exponentLimit > d.nd && d.nd >= d.dp) exponentLimit = d.nd;
  if (shortest) exponentLimit = 6;
  int exponent = d.dp - 1;
  if (exponent < -4 || exponent >= exponentLimit) {
    appendExponentForm(out, d, std::min(precision, d.nd) - 1, expChar);
  } else {
    if (precision > d.dp) precision = d.nd;
    appendPointForm(out, d, std::max(precision - d.dp, 0));
  }
}

// Fixed-point text with `precision` digits after the point (v finite, not
// negative). Kept out of line: its buffer is large and the common paths
// should not carry it on the stack.
[[gnu::noinline]] void appendFixed(std::string& out, double v, int precision) {
  char buf[400 + kMaxFractionDigits];
  int asked = std::min(precision, kMaxFractionDigits);
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, asked);
  out.append(buf, res.ptr);
  if (precision > asked) out.append(static_cast<size_t>(precision - asked), '0');
}

void appendHexFloat(std::string& out, uint64_t mantissa, int mantissaBits, int exponent, int precision,
                    char verb) {
  const char* hex = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (mantissa == 0) exponent = 0;
  // Put the leading 1 (if any) at bit 60.
  mantissa <<= 60 - mantissaBits;
  while (mantissa != 0 && (mantissa & (uint64_t{1} << 60)) == 0) {
    mantissa <<= 1;
    --exponent;
  }
  if (precision >= 0 && precision < 15) {
    unsigned shift = static_cast<unsigned>(precision * 4);
    uint64_t extra = (mantissa << shift) & ((uint64_t{1} << 60) - 1);
    mantissa >>= 60 - shift;
    if ((extra | (mantissa & 1)) > (uint64_t{1} << 59)) ++mantissa;  // round half to even
    mantissa <<= 60 - shift;
    if (mantissa & (uint64_t{1} << 61)) {  // carried into a new leading digit
      mantissa >>= 1;
      ++exponent;
    }
  }
  out += '0';
  out += verb;
  out += static_cast<char>('0' + ((mantissa >> 60) & 1));
  mantissa <<= 4;
  if (precision < 0 && mantissa != 0) {
    out += '.';
    for (; mantissa != 0; mantissa <<= 4) out += hex[(mantissa >> 60) & 15];
  } else if (precision > 0) {
    out += '.';
    for (int i = 0; i < precision; ++i, mantissa <<= 4) out += hex[(mantissa >> 60) & 15];
  }
  out += verb == 'X' ? 'P' : 'p';
  out += exponent < 0 ? '-' : '+';
  if (exponent < 0) exponent = -exponent;
  if (exponent >= 1000) out += static_cast<char>('0' + exponent / 1000);
  if (exponent >= 100) out += static_cast<char>('0' + exponent / 100 % 10);
  out += static_cast<char>('0' + exponent / 10 % 10);
  out += static_cast<char>('0' + exponent % 10);
}

// The printed form of a float (finite, not negative), straight from the
// shortest scientific conversion: kept as it is when the exponent form is
// due, otherwise its digits laid out around the point.
void appendShortestGeneral(std::string& out, double v) {
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  char* e = buf;
  while (*e != 'e') ++e;
  int exponent = 0;
  for (char* p = e + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (e[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 6) {
    out.append(buf, end);
    return;
  }
  char digits[24];
  int nd = 0;
  for (char* p = buf; p < e; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<size_t>(nd));
    return;
  }
  int dp = exponent + 1;
  if (nd <= dp) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out += '.';
    out.append(digits + dp, static_cast<size_t>(nd - dp));
  }
}

// The 'e', 'f' (shortest only) and 'g' forms through the decimal digits of
// `v` (finite, not negative); out of line for the same reason as appendFixed.
[[gnu::noinline]] void appendDecimal(std::string& out, double magnitude, char verb, int precision,
                                     int bitSize) {
  bool shortest = precision < 0;
  DecimalDigits d;
  if (shortest) {
    shortestDigits(magnitude, bitSize, d);
  } else if (verb == 'e' || verb == 'E') {
    roundedDigits(magnitude, precision + 1, d);
  } else {
    if (precision == 0) precision = 1;
    roundedDigits(magnitude, precision, d);
  }
  switch (verb) {
    case 'e':
    case 'E': appendExponentForm(out, d, shortest ? std::max(d.nd - 1, 0) : precision, verb); return;
    case 'f':
    case 'F': appendPointForm(out, d, std::max(d.nd - d.dp, 0)); return;
    default:
      appendGeneralForm(out, d, shortest ? d.nd : precision, shortest, verb == 'G' ? 'E' : 'e');
      return;
  }
}

}  // namespace

void appendFloat(std::string& out, double v, char verb, int precision, int bitSize) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(v)) out += '-';
  double magnitude = std::fabs(v);

  if (verb == 'b' || verb == 'x' || verb == 'X') {
    // Layout of the float: stored mantissa bits, exponent bits, bias.
    int mantissaBits = 52;
    int exponentMask = 0x7FF;
    int bias = 1023;
    uint64_t bits = std::bit_cast<uint64_t>(magnitude);
    if (bitSize == 32) {
      mantissaBits = 23;
      exponentMask = 0xFF;
      bias = 127;
      bits = std::bit_cast<uint32_t>(static_cast<float>(magnitude));
    }
    int exponent = static_cast<int>(bits >> mantissaBits) & exponentMask;
    uint64_t mantissa = bits & ((uint64_t{1} << mantissaBits) - 1);
    if (exponent == 0) {
      ++exponent;  // subnormal
    } else {
      mantissa |= uint64_t{1} << mantissaBits;
    }
    exponent -= bias;
    if (verb != 'b') {
      appendHexFloat(out, mantissa, mantissaBits, exponent, precision, verb);
      return;
    }
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, mantissa).ptr);
    exponent -= mantissaBits;
    out += 'p';
    if (exponent >= 0) out += '+';
    out.append(buf, std::to_chars(buf, buf + sizeof buf, exponent).ptr);
    return;
  }

  bool shortest = precision < 0;
  if (shortest && verb == 'g' && bitSize == 64) {
    appendShortestGeneral(out, magnitude);
    return;
  }
  if (!shortest && (verb == 'f' || verb == 'F')) {
    appendFixed(out, magnitude, precision);
    return;
  }
  appendDecimal(out, magnitude, verb, shortest ? -1 : precision, bitSize);
}

}  // namespace tmpl
