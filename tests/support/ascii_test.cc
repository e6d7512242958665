// The ASCII helpers and the five-character HTML escape.
#include "support/ascii.h"

#include <gtest/gtest.h>

#include <string>

#include "support/html_escape.h"

namespace support {
namespace {

using namespace std::string_literals;

TEST(Ascii, LowerCaseTouchesOnlyAsciiLetters) {
  // The neighbours of the letter ranges are the edge cases: @ and [ stand just outside A-Z, ` and
  // { just outside a-z. The bytes c3 89 are a capital É in UTF-8 and must pass through unchanged,
  // as must the invalid byte ff.
  EXPECT_EQ(lowerAscii("AZaz09@[`{ \xc3\x89\xff"s), "azaz09@[`{ \xc3\x89\xff"s);
  EXPECT_EQ(lowerAscii('Q'), 'q');
  EXPECT_EQ(lowerAscii('\xc9'), '\xc9');
}

TEST(Ascii, EqualFoldIgnoresOnlyAsciiLetterCase) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},       {"Content-Length", "content-length", true},
      {"GMT", "gmt", true}, {"ab", "abc", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},    {"\xc9", "\xe9", false},
  };
  // The operands go into the failure message because one loop runs all rows and the line number
  // alone would not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(equalFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Ascii, HexDigitValue) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},
      {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.value) << c.c;
}

TEST(Ascii, TrimTheGivenSetAtBothEnds) {
  const struct {
    std::string in;
    std::string_view set;
    std::string trimmed, leftTrimmed;
  } cases[] = {
      {"", kBlanks, "", ""},
      {" \t", kBlanks, "", ""},
      {"\t a b \t", kBlanks, "a b", "a b \t"},
      {" \r\n0-4\r\n ", kBlanks, "\r\n0-4\r\n", "\r\n0-4\r\n "},
      {" \r\n0-4\r\n ", kLineSpace, "0-4", "0-4\r\n "},
      {"\v\f x \v\f", kLineSpace, "\v\f x \v\f", "\v\f x \v\f"},
      {"\v\f x \v\f", kAsciiSpace, "x", "x \v\f"},
      {"\xa0x\xa0", kAsciiSpace, "\xa0x\xa0", "\xa0x\xa0"},
  };
  // Rows are reported by index, since their texts are mostly blanks and control characters.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(trim(cases[i].in, cases[i].set), cases[i].trimmed) << i;
    EXPECT_EQ(trimLeft(cases[i].in, cases[i].set), cases[i].leftTrimmed) << i;
  }
}

TEST(HtmlEscape, FiveCharactersAndNothingElse) {
  EXPECT_EQ(htmlEscaped("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // The s suffix keeps the zero byte and what follows it; a plain literal would end at "a" when
  // turned into a string.
  EXPECT_EQ(htmlEscaped("a\0b+=`\xff\u00e9"s), "a\0b+=`\xff\u00e9"s);
  std::string out = "<pre>";
  // Escaping appends and leaves the existing "<pre>" as it is. Text that already looks like an
  // entity is escaped again: "&amp;" becomes "&amp;amp;".
  appendHtmlEscaped(out, "&amp;");
  EXPECT_EQ(out, "<pre>&amp;amp;");
}

}  // namespace
}  // namespace support
