// Quoting as messages print it: %q for texts, the quoted rune form and %#U.
#include "support/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

using namespace std::string_literals;

struct QuoteCase {
  std::string in;
  std::string quoted;       // quote(in)
  std::string asciiQuoted;  // appendQuoted with asciiOnly
};

TEST(Quote, EscapesQuotesBackslashesAndWhatIsNotPrintable) {
  const QuoteCase cases[] = {
      {"", R"("")", R"("")"},
      {"Quendo", R"("Quendo")", R"("Quendo")"},
      {R"(a"b\c'd)", R"("a\"b\\c'd")", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1f\x7f"s, R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u263a", "\"h\u00e9llo \u263a\"", R"("h\u00e9llo \u263a")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      {"\uFFFD", "\"\uFFFD\"", R"("\ufffd")"},  // the replacement character itself is printable
      // Not printable: no-break space, line separator, private use, unassigned.
      {"\u00a0\u2028\ue000\U0010FFFF", R"("\u00a0\u2028\ue000\U0010ffff")",
       R"("\u00a0\u2028\ue000\U0010ffff")"},
      // Invalid UTF-8 byte by byte: a stray byte, a truncated sequence, an
      // overlong form and an encoded surrogate.
      {"a\xff"
       "b",
       R"("a\xffb")", R"("a\xffb")"},
      {"\xc3", R"("\xc3")", R"("\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const QuoteCase& c = cases[i];
    EXPECT_EQ(quote(c.in), c.quoted) << i;
    std::string ascii;
    appendQuoted(ascii, c.in, '"', true);
    EXPECT_EQ(ascii, c.asciiQuoted) << i;
  }
}

TEST(Quote, RunesInSingleQuotesAndTheUPlusForm) {
  const struct {
    char32_t r;
    std::string quoted;  // quoteRune
    std::string u;       // formatRuneU
  } cases[] = {
      {'#', "'#'", "U+0023 '#'"},
      {' ', "' '", "U+0020 ' '"},
      {'\'', R"('\'')", "U+0027 '''"},
      {'"', R"('"')", "U+0022 '\"'"},
      {'\n', R"('\n')", "U+000A"},
      {0, R"('\x00')", "U+0000"},
      {0x263A, "'\u263a'", "U+263A '\u263a'"},
      {0x1F600, "'\U0001F600'", "U+1F600 '\U0001F600'"},
      {0x10FFFF, R"('\U0010ffff')", "U+10FFFF"},
      {0xD800, "'\uFFFD'", "U+D800"},  // a surrogate quotes as the replacement character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteRune(c.r), c.quoted) << c.u;
    EXPECT_EQ(formatRuneU(c.r), c.u);
  }
}

TEST(Quote, DecodeAndEncodeUtf8) {
  const struct {
    std::string in;
    char32_t rune;
    int size;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xe2\x82", 0xFFFD, 1},          // truncated
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\x80", 0xFFFD, 1},              // continuation byte first
  };
  for (const auto& c : cases) {
    int size = -1;
    EXPECT_EQ(decodeRune(c.in, size), c.rune) << quote(c.in);
    EXPECT_EQ(size, c.size) << quote(c.in);
    if (c.rune != 0xFFFD) {
      std::string encoded;
      appendRune(encoded, c.rune);
      EXPECT_EQ(encoded, c.in.substr(0, static_cast<size_t>(c.size)));
    }
  }
  std::string replaced;
  appendRune(replaced, 0xDC00);
  appendRune(replaced, 0x110000);
  EXPECT_EQ(replaced, "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace support
