/*
 * Checks the table of named character references, the exact lookup in it and the decoder
 * unescapeHtml. The table must be strictly sorted and complete, and the lookup takes a name
 * without its "&". The decoder is tested first with chosen inputs and then with each table entry,
 * so new or changed entries are exercised without further rows.
 */
#include "template/html/entities.h"

#include <gtest/gtest.h>

#include "support/quote.h"

#include <string>
#include <string_view>

namespace tmpl {
namespace {

TEST(NamedCharacterReferenceTable, HoldsTheFullSortedTable) {
  ASSERT_EQ(kNamedCharacterReferenceCount, 2231u);
  // Comparing neighbours with a strict less-than rules out duplicates as well as wrong order.
  for (std::size_t i = 1; i < kNamedCharacterReferenceCount; ++i) {
    EXPECT_LT(kNamedCharacterReferences[i - 1].name, kNamedCharacterReferences[i].name) << i;
  }
}

struct LookupRow {
  std::string_view name;
  char32_t first;
  // Zero when the reference stands for a single code point; "NotEqualTilde;" is a row that needs
  // two.
  char32_t second;
};

TEST(NamedCharacterReferenceTable, FindsNamesWithAndWithoutSemicolon) {
  const LookupRow rows[] = {
      {"amp;", U'&', 0},
      {"amp", U'&', 0},
      {"AMP", U'&', 0},
      {"AElig", 0xC6, 0},
      {"zwnj;", 0x200C, 0},
      {"NotEqualTilde;", 0x2242, 0x0338},
      {"CounterClockwiseContourIntegral;", 0x2233, 0},
      {"nbsp", 0xA0, 0},
  };
  for (const auto& row : rows) {
    const NamedCharacterReference* ref = findNamedCharacterReference(row.name);
    // Stops the test on a miss, since the next lines dereference the pointer.
    ASSERT_NE(ref, nullptr) << row.name;
    EXPECT_EQ(ref->first, row.first) << row.name;
    EXPECT_EQ(ref->second, row.second) << row.name;
  }
  // The match is exact and case-sensitive. "notin" and "zwnj" are misses because the table has
  // them only with the semicolon.
  for (std::string_view missing : {"", "amp;;", "notin", "zwnj", "Amp;", "&amp;"}) {
    EXPECT_EQ(findNamedCharacterReference(missing), nullptr) << missing;
  }
}

struct UnescapeRow {
  std::string_view input;
  std::string_view expected;
};

// When a full name does not match, a shorter one without a semicolon may: "&notit;" decodes "not"
// and leaves "it;" as text. A number too large for any code point must give U+FFFD and not wrap
// around to some valid character.
TEST(UnescapeHtml, DecodesReferencesByTheParserRules) {
  const UnescapeRow rows[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&amp;b", "a&b"},
      {"&quot;x&quot;", "\"x\""},
      {"&lt;script&gt;", "<script>"},
      // Legacy names without ";" run into the following text.
      {"&ampx", "&x"},
      {"&amp", "&"},
      {"&notin;", "\u2209"},
      {"&notin", "\u00ACin"},
      {"&notit;", "\u00ACit;"},
      {"&copy=2", "\u00A9=2"},
      // Names that are not in the table stay as written.
      {"&zwnj", "&zwnj"},
      {"&nosuch;", "&nosuch;"},
      {"&;", "&;"},
      {"&", "&"},
      {"a & b", "a & b"},
      {"&&amp;", "&&"},
      // Two code points.
      {"&NotEqualTilde;", "\u2242\u0338"},
      // Decimal and hexadecimal numbers, with and without ";".
      {"&#39;", "'"},
      {"&#34", "\""},
      {"&#x41;&#X42;&#x6a", "ABj"},
      {"&#x1F600;", "\U0001F600"},
      {"&#65x", "Ax"},
      // Windows-1252 meanings of 0x80-0x9F; undefined codes keep their value.
      {"&#128;", "\u20AC"},
      {"&#x9f;", "\u0178"},
      {"&#x81;", "\u0081"},
      // Invalid code points become U+FFFD.
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999;", "\uFFFD"},
      // No digits: not a reference.
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#", "&#"},
      {"&#xg", "&#xg"},
      // Bytes that are not UTF-8 are copied.
      {"\xff&lt;\xfe", "\xff<\xfe"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(unescapeHtml(row.input), row.expected) << row.input;
  }
}

TEST(UnescapeHtml, DecodesEveryNameOfTheTable) {
  for (std::size_t i = 0; i < kNamedCharacterReferenceCount; ++i) {
    const NamedCharacterReference& ref = kNamedCharacterReferences[i];
    std::string expected;
    support::appendRune(expected, ref.first);
    if (ref.second != 0) support::appendRune(expected, ref.second);
    // The closing ">" cannot be part of a name, so entries without a semicolon end there and
    // cannot run into a longer match. The characters on both sides must come through unchanged.
    EXPECT_EQ(unescapeHtml("<&" + std::string(ref.name) + ">"), "<" + expected + ">") << ref.name;
  }
}

}  // namespace
}  // namespace tmpl
