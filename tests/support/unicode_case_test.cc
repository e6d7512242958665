// Lower-casing by the Unicode simple mappings.
#include "support/unicode_case.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(UnicodeCase, LowerUnicode) {
  const struct {
    std::string text, lower;
  } cases[] = {
      {"", ""},
      {"HREF", "href"},
      {"\xe2\x84\xaa", "k"},                       // the Kelvin sign becomes an ASCII letter
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // É
      {"A\xff", "a\xef\xbf\xbd"},                  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace support
