// Readings of number literals and decoded values of string literals, as the
// parser stores them in the tree.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "template/parse/parser.h"
#include "template/parse/tree.h"

namespace tmpl {
namespace {

// The first operand of the first action of `{{<literal>}}`.
const Node* firstOperand(const Tree& tree) {
  // at() throws on a missing element instead of reading past the end. The pointer returned belongs
  // to the tree, so the caller has to keep the parse result alive while using it.
  const auto& action = tree.root->nodes.at(0)->as<ActionNode>();
  return action.pipe->cmds.at(0)->args.at(0).get();
}

// One literal can have several readings at once. An empty optional means that the reading must be
// absent, not that it goes unchecked: "1.5" has a float reading and no integer one, while "1e3" is
// also the integer 1000.
struct NumberRow {
  std::string literal;
  std::optional<int64_t> asInt;
  // A sign rules out the unsigned reading even for "+5"; "-0" is the exception among the rows and
  // still reads as 0u. "1e19" is too large for int64_t but fits here.
  std::optional<uint64_t> asUint;
  // Compared exactly. Since -0.0 equals 0.0, the row "-0" does not tell the two zeros apart.
  std::optional<double> asFloat;
  // Set for literals that end in "i". With a zero imaginary part the other readings come from the
  // real part, so "3+0i" is also 3, 3u and 3.0, whereas "2i" is complex alone.
  std::optional<std::complex<double>> asComplex;
};

void PrintTo(const NumberRow& row, std::ostream* os) { *os << row.literal; }

class NumberReadings : public ::testing::TestWithParam<NumberRow> {};

TEST_P(NumberReadings, EveryReadingThatSucceeds) {
  const NumberRow& row = GetParam();
  auto trees = parseTemplateText("t", "{{" + row.literal + "}}");
  ASSERT_TRUE(trees.ok()) << trees.error().text();
  const Node* node = firstOperand(*trees.value().at(0));
  // Has to be fatal: the cast to NumberNode below is valid only for a node of this type.
  ASSERT_EQ(node->type(), NodeType::Number);
  const auto& n = node->as<NumberNode>();
  // The node keeps the literal as written, so "0x1F" stays hexadecimal here although its value is
  // 31.
  EXPECT_EQ(n.text, row.literal);
  // The flag is compared first and the value only when both sides have one. A mismatch is then
  // reported as a flag failure, without dereferencing an empty optional. The other three readings
  // follow the same pattern.
  EXPECT_EQ(n.isInt, row.asInt.has_value());
  if (n.isInt && row.asInt) {
    EXPECT_EQ(n.int64Value, *row.asInt);
  }
  EXPECT_EQ(n.isUint, row.asUint.has_value());
  if (n.isUint && row.asUint) {
    EXPECT_EQ(n.uint64Value, *row.asUint);
  }
  EXPECT_EQ(n.isFloat, row.asFloat.has_value());
  if (n.isFloat && row.asFloat) {
    // Exact equality works for large values too, because the literal and the expected constant
    // round alike: 18446744073709551615 becomes 2^64 as a double on both sides.
    EXPECT_EQ(n.float64Value, *row.asFloat);
  }
  EXPECT_EQ(n.isComplex, row.asComplex.has_value());
  if (n.isComplex && row.asComplex) {
    EXPECT_EQ(n.complexValue, *row.asComplex);
  }
}

const NumberRow kNumbers[] = {
    {"0", 0, 0u, 0.0, std::nullopt},
    {"42", 42, 42u, 42.0, std::nullopt},
    {"-1", -1, std::nullopt, -1.0, std::nullopt},
    {"+5", 5, std::nullopt, 5.0, std::nullopt},
    {"-0", 0, 0u, 0.0, std::nullopt},
    {"0x1F", 31, 31u, 31.0, std::nullopt},
    {"0X1f", 31, 31u, 31.0, std::nullopt},
    {"-0x10", -16, std::nullopt, -16.0, std::nullopt},
    {"010", 8, 8u, 8.0, std::nullopt},
    {"1.5", std::nullopt, std::nullopt, 1.5, std::nullopt},
    {".5", std::nullopt, std::nullopt, 0.5, std::nullopt},
    {"1.", 1, 1u, 1.0, std::nullopt},
    {"1e3", 1000, 1000u, 1000.0, std::nullopt},
    {"-2.0", -2, std::nullopt, -2.0, std::nullopt},
    {"1e-400", 0, 0u, 0.0, std::nullopt},  // underflow reads as zero
    {"1e19", std::nullopt, 10000000000000000000u, 1e19, std::nullopt},
    {"9223372036854775807", INT64_MAX, 9223372036854775807u, 9223372036854775807.0, std::nullopt},
    {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0, std::nullopt},
    {"18446744073709551615", std::nullopt, UINT64_MAX, 18446744073709551615.0, std::nullopt},
    {"-9223372036854775808", INT64_MIN, std::nullopt, -9223372036854775808.0, std::nullopt},
    {"'a'", 97, 97u, 97.0, std::nullopt},
    {"'\\n'", 10, 10u, 10.0, std::nullopt},
    {"'\\''", 39, 39u, 39.0, std::nullopt},
    {"'\\x41'", 65, 65u, 65.0, std::nullopt},
    {"'\\101'", 65, 65u, 65.0, std::nullopt},
    {"'\\u00e9'", 233, 233u, 233.0, std::nullopt},
    {"'\xc3\xa9'", 233, 233u, 233.0, std::nullopt},
    {"'\\U0001F600'", 0x1F600, 0x1F600u, 0x1F600 * 1.0, std::nullopt},
    {"2i", std::nullopt, std::nullopt, std::nullopt, std::complex<double>(0, 2)},
    {"0i", 0, 0u, 0.0, std::complex<double>(0, 0)},
    {"1.5e1i", std::nullopt, std::nullopt, std::nullopt, std::complex<double>(0, 15)},
    {"1+2i", std::nullopt, std::nullopt, std::nullopt, std::complex<double>(1, 2)},
    {"1.5-0.5i", std::nullopt, std::nullopt, std::nullopt, std::complex<double>(1.5, -0.5)},
    {"3+0i", 3, 3u, 3.0, std::complex<double>(3, 0)},
    {"-3.5+0i", std::nullopt, std::nullopt, -3.5, std::complex<double>(-3.5, 0)},
};
// The rows around 9223372036854775807 mark the edge of int64_t: that value has both integer
// readings, and one more leaves the unsigned one. A leading zero means octal, so "010" is 8, and a
// character constant reads as its code point, so 'a' is 97.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberReadings, ::testing::ValuesIn(kNumbers));

// `literal` includes its quotes or backquotes, since it is placed between the delimiters as it
// stands; `value` holds the decoded bytes.
struct StringRow {
  std::string literal;
  std::string value;
};

void PrintTo(const StringRow& row, std::ostream* os) { *os << row.literal; }

class StringValues : public ::testing::TestWithParam<StringRow> {};

TEST_P(StringValues, DecodedValueAndSourceForm) {
  const StringRow& row = GetParam();
  auto trees = parseTemplateText("t", "{{" + row.literal + "}}");
  ASSERT_TRUE(trees.ok()) << trees.error().text();
  const Node* node = firstOperand(*trees.value().at(0));
  ASSERT_EQ(node->type(), NodeType::String);
  EXPECT_EQ(node->as<StringNode>().text, row.value);
  // The source form keeps the original spelling instead of quoting the value again. For the raw
  // string with carriage returns, the value has lost them but the source form still has them.
  EXPECT_EQ(node->toSource(), row.literal);
}

const StringRow kStrings[] = {
    {"\"\"", ""},
    {"\"plain\"", "plain"},
    {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\"", "\a\b\f\n\r\t\v\\\""},
    {"\"\\101\\x41\\u00e9\\U0001F600\"", "AA\xc3\xa9\xf0\x9f\x98\x80"},
    {"\"\\xff\"", "\xff"},             // a hex escape is one byte
    {"\"\\377\"", "\xff"},             // so is an octal one
    {"\"a\xffz\"", "a\xef\xbf\xbdz"},  // an invalid byte reads as U+FFFD
    {"\"\\ud800\"", "\xef\xbf\xbd"},   // a surrogate is written as U+FFFD
    {"`raw \\n`", "raw \\n"},
    {"`a\r\nb\rc`", "a\nbc"},
    {"`multi\nline`", "multi\nline"},
};
// Escapes in double quotes are decoded, while a raw string keeps its backslashes and drops
// carriage returns, so "a\r\nb\rc" in backquotes becomes "a\nbc".
INSTANTIATE_TEST_SUITE_P(Strings, StringValues, ::testing::ValuesIn(kStrings));

// The carriage return is dropped from the raw name, giving "ab", and "\x41" decodes to "A".
TEST(TemplateNames, DecodedLikeStrings) {
  auto trees = parseTemplateText("t", "{{define `a\rb`}}x{{end}}{{template \"\\x41\"}}");
  ASSERT_TRUE(trees.ok()) << trees.error().text();
  bool sawDefine = false;
  // Trees are looked up by name, so the test does not depend on their order in the result.
  for (const auto& tree : trees.value()) {
    if (tree->name == "ab") sawDefine = true;
    if (tree->name == "t") {
      // A define leaves no node in the top-level tree, so the template action is its first node
      // although it comes second in the text.
      const auto& node = tree->root->nodes.at(0)->as<TemplateNode>();
      EXPECT_EQ(node.name, "A");
      // Unlike a string operand, a template name is printed from its decoded value and quoted
      // anew. No template "A" is defined here, and parsing does not ask for one.
      EXPECT_EQ(node.toSource(), "{{template \"A\"}}");
    }
  }
  // Without this flag a missing definition would go unnoticed, as the loop would simply not meet
  // it.
  EXPECT_TRUE(sawDefine);
}

}  // namespace
}  // namespace tmpl
