/*
 * Turns single booleans, integers, floats, complex numbers and strings into text under a verb and
 * a set of flags. Each entry point picks a form by verb and returns false, with nothing written,
 * when the verb does not fit, so the caller can still write a marker. Most forms are built without
 * padding first and then pass through one shared step that fills them to the width. Zero padding
 * is the exception that needs care: integers turn it into extra digits, floats put it behind the
 * sign, and strings and special values switch it off.
 */
#include "template/exec/format_primitives.h"

#include <algorithm>

#include "support/quote.h"
#include "template/exec/format_float.h"

namespace tmpl {
namespace {

// Index 16 holds the letter of the "0x" prefix, so one table choice settles the case of both
// digits and prefix.
const char kLowerDigits[] = "0123456789abcdefx";
const char kUpperDigits[] = "0123456789ABCDEFX";
constexpr uint64_t kMaxRune = 0x10FFFF;

// The flags with zero padding switched off: numbers that handle leading
// zeros themselves, and texts that must not look like numbers (NaN, Inf).
FormatFlags withoutZero(const FormatFlags& f) {
  FormatFlags g = f;
  g.zero = false;
  return g;
}

// Precision counts characters and not bytes, so a cut never splits one: "héllo" at precision 2
// gives "hé", which is three bytes.
std::string_view truncatedToPrecision(const FormatFlags& f, std::string_view s) {
  if (!f.precisionPresent) return s;
  size_t i = 0;
  for (int n = f.precision; i < s.size(); --n) {
    if (n <= 0) return s.substr(0, i);
    int size = 0;
    support::decodeRune(s.substr(i), size);
    i += static_cast<size_t>(size);
  }
  return s;
}

// A text that can stand between backquotes unchanged: valid UTF-8 without
// backquotes, byte order marks or controls other than tab.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    int size = 0;
    char32_t r = support::decodeRune(s, size);
    // A failed decode gives U+FFFD with size 1, while a real U+FFFD in the text takes three bytes
    // and is allowed.
    if (r == 0xFFFD && size == 1) return false;
    if (r == '`' || r == 0xFEFF || (r < ' ' && r != '\t') || r == 0x7F) return false;
    s.remove_prefix(static_cast<size_t>(size));
  }
  return true;
}

// Surrogates and values above the Unicode range become U+FFFD. Negative integers arrive as very
// large unsigned values, so they are caught here too.
char32_t runeOf(uint64_t bits) {
  if (bits > kMaxRune || (bits >= 0xD800 && bits <= 0xDFFF)) return 0xFFFD;
  return static_cast<char32_t>(bits);
}

void formatCharacter(std::string& out, const FormatFlags& f, uint64_t bits) {
  std::string text;
  support::appendRune(text, runeOf(bits));
  appendPadded(out, f, text);
}

void formatQuotedCharacter(std::string& out, const FormatFlags& f, uint64_t bits) {
  char32_t r = runeOf(bits);
  std::string text;
  text = support::quoteRune(r, f.plus);
  appendPadded(out, f, text);
}

// U+ and at least four (or precision) upper-case hex digits; with '#' a blank
// and the character in single quotes when it is printable.
void formatUnicode(std::string& out, const FormatFlags& f, uint64_t bits) {
  int digits = 4;
  if (f.precisionPresent && f.precision > 4) digits = f.precision;
  // Counts the hex digits the value needs, so neither the minimum of four nor a small precision
  // cuts any off: 0x41 gives "U+0041" and 0x1F600 gives "U+1F600".
  int needed = 1;
  while (needed < 16 && (bits >> (needed * 4)) != 0) ++needed;
  if (needed > digits) digits = needed;
  std::string text = "U+";
  // Positions from 16 up lie beyond the 64 bits; they are written as '0' because shifting that far
  // is undefined.
  for (int i = digits - 1; i >= 0; --i) text += i < 16 ? kUpperDigits[(bits >> (i * 4)) & 0xF] : '0';
  if (f.sharp && bits <= kMaxRune && support::isPrintableRune(static_cast<char32_t>(bits))) {
    text += " '";
    support::appendRune(text, static_cast<char32_t>(bits));
    text += '\'';
  }
  appendPadded(out, withoutZero(f), text);
}

// Adds the point and trailing zeros that the '#' flag asks of a float text
// "<sign>digits[e±dd]".
void applyAlternateFloatForm(std::string& num, char32_t verb, int precision) {
  // The number of significant digits still owed. It stays at zero for verbs such as 'f' and 'e',
  // where the flag adds only a missing point: 3 under "%#.0f" becomes "3.".
  int digits = 0;
  if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = precision < 0 ? 6 : precision;
  std::string tail;
  bool hasPoint = false;
  bool sawNonzeroDigit = false;
  // Starts after the sign. Zeros before the first nonzero digit are not significant, so they do
  // not reduce the count. For "+1.5" under "%#g" two of the six digits are present and four zeros
  // follow, giving 1.50000.
  for (size_t i = 1; i < num.size(); ++i) {
    char c = num[i];
    if (c == '.') {
      hasPoint = true;
    } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
      // The exponent is set aside so that the point and zeros go in front of it. Under the
      // hexadecimal verbs 'e' is a digit, and only 'p' starts the exponent.
      tail.assign(num, i);
      num.resize(i);
      break;
    } else {
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) --digits;
    }
  }
  if (!hasPoint) {
    // Zero has no nonzero digit to count, yet its '0' fills one place, so "%#g" prints 0.00000
    // with five zeros after the point.
    if (num.size() == 2 && num[1] == '0') --digits;  // a lone zero counts once
    num += '.';
  }
  if (digits > 0) num.append(static_cast<size_t>(digits), '0');
  num += tail;
}

template <unsigned Base>
size_t digitsBackwards(char* buf, size_t i, uint64_t u, const char* digits) {
  // The test comes last so that zero still produces one digit.
  do {
    buf[--i] = digits[u % Base];
    u /= Base;
  } while (u != 0);
  return i;
}

// Writes the digits of `u` ending before buf[i]; returns the index of the
// first digit. Constant bases let the compiler avoid division instructions.
size_t appendDigitsBackwards(char* buf, size_t i, uint64_t u, int base, const char* digits) {
  switch (base) {
    case 2: return digitsBackwards<2>(buf, i, u, digits);
    case 8: return digitsBackwards<8>(buf, i, u, digits);
    case 16: return digitsBackwards<16>(buf, i, u, digits);
    default: return digitsBackwards<10>(buf, i, u, digits);
  }
}

}  // namespace

// Counts characters for width purposes; bytes below 0x80 skip the decoder, which keeps plain ASCII
// text fast.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int size = 0;
    support::decodeRune(s.substr(i), size);
    i += static_cast<size_t>(size);
  }
  return n;
}

// A count of zero or less adds nothing, so callers can pass width minus length without checking
// whether the text is already too long.
void appendPadding(std::string& out, const FormatFlags& f, int count) {
  if (count > 0) out.append(static_cast<size_t>(count), f.zero ? '0' : ' ');
}

void appendPadded(std::string& out, const FormatFlags& f, std::string_view text) {
  if (!f.widthPresent || f.width == 0) {
    out += text;
    return;
  }
  // The width is measured in characters, so "é" at width 3 gets two blanks although it takes two
  // bytes.
  int fill = f.width - static_cast<int>(runeCount(text));
  if (f.minus) {
    out += text;
    appendPadding(out, f, fill);
  } else {
    appendPadding(out, f, fill);
    out += text;
  }
}

bool formatBool(std::string& out, const FormatFlags& f, bool value, char32_t verb) {
  if (verb != 't' && verb != 'v') return false;
  appendPadded(out, f, value ? "true" : "false");
  return true;
}

void formatIntegerBase(std::string& out, const FormatFlags& f, uint64_t bits, bool isSigned, int base,
                       char32_t verb) {
  bool negative = isSigned && static_cast<int64_t>(bits) < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit integer, whose magnitude
  // does not fit the signed type.
  uint64_t u = negative ? ~bits + 1 : bits;
  const char* digits = verb == 'X' ? kUpperDigits : kLowerDigits;

  int precision = 0;
  if (f.precisionPresent) {
    precision = f.precision;
    if (precision == 0 && u == 0) {  // "%.0d" of zero prints only padding
      appendPadding(out, withoutZero(f), f.width);
      return;
    }
  } else if (f.zero && !f.minus && f.widthPresent) {
    // Zero padding is done as a minimum digit count, which puts the zeros between sign and digits.
    // For 42 under "%+05d" the width 5 gives precision 4, the digits become "0042" and the result
    // is "+0042". An explicit precision takes the other branch and turns zero padding off.
    precision = f.width;
    if (negative || f.plus || f.space) --precision;  // room for the sign
  }

  // Digits are produced right to left into a buffer large enough for the
  // precision, a prefix and the sign.
  char small[136];
  std::string large;
  // The extra 72 covers the longest number with no precision: 64 binary digits, a two-character
  // prefix and a sign take 67. Precisions up to 64 fit the stack buffer, and larger ones go to the
  // heap.
  size_t size = static_cast<size_t>(std::max(precision, 0)) + 72;
  char* buf = small;
  if (size > sizeof small) {
    large.resize(size);
    buf = large.data();
  } else {
    size = sizeof small;
  }
  size_t i = size;
  i = appendDigitsBackwards(buf, i, u, base, digits);
  while (i > 0 && static_cast<long>(size - i) < precision) buf[--i] = '0';
  // Text grows leftwards from here, so the prefix must be written after the zeros and before the
  // sign. It comes on top of the precision: 255 under "%#.4x" gives "0x00ff".
  if (f.sharp) {
    if (base == 2) {
      buf[--i] = 'b';
      buf[--i] = '0';
    } else if (base == 8) {
      // One leading zero is enough to mark octal, so none is added when the digits already begin
      // with one: 8 gives "010" and 0 stays "0".
      if (buf[i] != '0') buf[--i] = '0';
    } else if (base == 16) {
      buf[--i] = digits[16];
      buf[--i] = '0';
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f.plus) {
    buf[--i] = '+';
  } else if (f.space) {
    buf[--i] = ' ';
  }
  // Any zeros due are already in the buffer, so what remains of the width is filled with blanks.
  appendPadded(out, withoutZero(f), std::string_view(buf + i, size - i));
}

bool formatInteger(std::string& out, const FormatFlags& f, uint64_t bits, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      // Under "%#v" unsigned integers print in hexadecimal with the prefix, so 255 gives "0xff";
      // signed ones stay decimal.
      if (f.sharpV && !isSigned) {
        FormatFlags g = f;
        g.sharp = true;
        formatIntegerBase(out, g, bits, false, 16, 'v');
      } else {
        formatIntegerBase(out, f, bits, isSigned, 10, verb);
      }
      return true;
    case 'd': formatIntegerBase(out, f, bits, isSigned, 10, verb); return true;
    case 'b': formatIntegerBase(out, f, bits, isSigned, 2, verb); return true;
    case 'o':
    case 'O': formatIntegerBase(out, f, bits, isSigned, 8, verb); return true;
    case 'x':
    case 'X': formatIntegerBase(out, f, bits, isSigned, 16, verb); return true;
    case 'c': formatCharacter(out, f, bits); return true;
    case 'q': formatQuotedCharacter(out, f, bits); return true;
    case 'U': formatUnicode(out, f, bits); return true;
    default: return false;
  }
}

bool formatFloat(std::string& out, const FormatFlags& f, double value, char32_t verb, int bitSize) {
  char form;
  int precision;
  switch (verb) {
    case 'v':
      form = 'g';
      // A precision of -1 asks for the fewest digits that read back to the same value; the 'e' and
      // 'f' forms below default to six digits after the point.
      precision = -1;
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      form = static_cast<char>(verb);
      precision = -1;
      break;
    case 'f':
    case 'F':
      form = 'f';
      precision = 6;
      break;
    case 'e':
    case 'E':
      form = static_cast<char>(verb);
      precision = 6;
      break;
    default: return false;
  }
  if (f.precisionPresent) precision = f.precision;

  // The text always starts with its sign here; it is dropped below when
  // positive and not asked for.
  std::string num(1, '+');
  appendFloat(num, value, form, precision, bitSize);
  // Negative numbers and infinities bring their own sign, as in "+-1.5" or "++Inf", so the added
  // plus is removed. After this num[0] is the sign and num[1] the first character of the value.
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';

  if (num[1] == 'I' || num[1] == 'N') {  // infinities and NaN are never zero padded
    // NaN has no sign unless a flag asks for one, whereas positive infinity keeps its plus and
    // prints as "+Inf".
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    appendPadded(out, withoutZero(f), num);
    return true;
  }
  if (f.sharp && verb != 'b') applyAlternateFloatForm(num, verb, precision);

  // Reached with a sign that must be shown: a minus, a blank or a requested plus.
  if (f.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f.zero && f.widthPresent && f.width > static_cast<int>(num.size())) {
      // For 3.14159 under "%+08.2f" the text "+3.14" is three short of the width, so the sign,
      // "000" and "3.14" give "+0003.14".
      out += num[0];
      appendPadding(out, f, f.width - static_cast<int>(num.size()));
      out.append(num, 1);
      return true;
    }
    appendPadded(out, f, num);
    return true;
  }
  // The unwanted plus is skipped, and with no sign left ordinary zero padding gives the right
  // result: "%08.2f" prints 00003.14.
  appendPadded(out, f, std::string_view(num).substr(1));
  return true;
}

bool formatComplex(std::string& out, const FormatFlags& f, std::complex<double> value, char32_t verb,
                   int bitSize) {
  // The verb is checked before the opening bracket is written, so a refused verb leaves the output
  // untouched.
  switch (verb) {
    case 'v':
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
    case 'f':
    case 'F':
    case 'e':
    case 'E': break;
    default: return false;
  }
  out += '(';
  // Each part is a float of half the total size, and the width applies to each part separately,
  // not to the whole bracketed text.
  formatFloat(out, f, value.real(), verb, bitSize / 2);
  FormatFlags imaginary = f;
  imaginary.plus = true;  // the imaginary part always carries its sign
  formatFloat(out, imaginary, value.imag(), verb, bitSize / 2);
  out += "i)";
  return true;
}

void formatQuotedString(std::string& out, const FormatFlags& f, std::string_view s) {
  // Cutting comes before quoting, so the precision counts characters of the value and the closing
  // quote is never lost.
  s = truncatedToPrecision(f, s);
  // With no width to fill, the quoted text can go straight to the output without a temporary
  // string.
  if (!f.widthPresent && !f.sharp) {
    if (f.plus) {
      support::appendQuoted(out, s, '"', true);
    } else {
      support::appendQuoted(out, s);
    }
    return;
  }
  std::string text;
  text.reserve(s.size() + 2);
  // The '#' flag is only a preference: text that cannot stand between backquotes falls back to
  // double quotes.
  if (f.sharp && canBackquote(s)) {
    text += '`';
    text += s;
    text += '`';
  } else if (f.plus) {
    support::appendQuoted(text, s, '"', true);
  } else {
    support::appendQuoted(text, s);
  }
  appendPadded(out, f, text);
}

void formatHexBytes(std::string& out, const FormatFlags& f, std::string_view bytes, bool upper) {
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  size_t length = bytes.size();
  // The precision limits the number of input bytes, not of hex digits.
  if (f.precisionPresent && static_cast<size_t>(f.precision) < length)
    length = static_cast<size_t>(f.precision);
  // Empty input gets no "0x" even under '#', only the padding.
  if (length == 0) {
    if (f.widthPresent) appendPadding(out, f, f.width);
    return;
  }
  // Width of the encoding: two digits a byte, "0x" once or, with blanks
  // between the bytes, before each byte.
  size_t encoded = 2 * length;
  // For "hi" under "% #x" the four digits double to eight for the two prefixes, and one blank
  // makes nine, the length of "0x68 0x69".
  if (f.space) {
    if (f.sharp) encoded *= 2;
    encoded += length - 1;
  } else if (f.sharp) {
    encoded += 2;
  }
  int fill = f.widthPresent ? f.width - static_cast<int>(encoded) : 0;
  if (!f.minus) appendPadding(out, f, fill);
  // Writes the prefix of the first byte, or the only one when the bytes are not separated; the
  // loop adds the others.
  if (f.sharp) {
    out += '0';
    out += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      out += ' ';
      if (f.sharp) {
        out += '0';
        out += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  if (f.minus) appendPadding(out, f, fill);
}

bool formatString(std::string& out, const FormatFlags& flags, std::string_view value, char32_t verb) {
  const FormatFlags f = withoutZero(flags);  // texts are never zero padded
  switch (verb) {
    case 'v':
      if (f.sharpV) {
        formatQuotedString(out, f, value);
      } else {
        // The cut comes before the padding, so "%5.2s" of "hello" gives three blanks and "he".
        appendPadded(out, f, truncatedToPrecision(f, value));
      }
      return true;
    case 's': appendPadded(out, f, truncatedToPrecision(f, value)); return true;
    case 'x': formatHexBytes(out, f, value, false); return true;
    case 'X': formatHexBytes(out, f, value, true); return true;
    case 'q': formatQuotedString(out, f, value); return true;
    default: return false;
  }
}

}  // namespace tmpl
