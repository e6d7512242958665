// A format parsed once and replayed writes what the walk of the format
// writes, for every shape of directive, marker and argument count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/exec/format.h"
#include "template/exec/format_directives.h"
#include "template/exec/value.h"

namespace {

using tmpl::Value;

// Besides ordinary verbs, the table holds broken directives: an index past the arguments, one that
// is no number, an unclosed bracket, a lone percent and a two-byte UTF-8 verb.
const char* const kFormats[] = {
    "",
    "plain text",
    "%s",
    "%c/%d/%q/%v/%x",
    "%5.2f|%-8s|%08d|%+d|% d|%#x|%#v|%+v",
    "100%% sure %s",
    "%[2]s %[1]s",
    "%[3]d",
    "%[0]d %[x]d %[1",
    "%[2]5d %[1].2f",
    "%d %d %d",
    "trailing %",
    "%!",
    "%.d %.0s",
    "%\xc3\xa9 %z",
};

// Cycles through five kinds of value, so each count up to 5 adds a new one; i % 5 keeps larger
// counts inside the pool.
std::vector<Value> argumentsOf(std::size_t n) {
  const Value pool[] = {Value::string("Quendo"), Value::integer(-7), Value::floating(2.5), Value(),
                        Value::boolean(true)};
  std::vector<Value> args;
  for (std::size_t i = 0; i < n; ++i) args.push_back(pool[i % 5]);
  return args;
}

class FormatPlanTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FormatPlanTest, ReplaysTheWalk) {
  const std::string_view format = GetParam();
  // These counts leave formats both short and over-supplied: "%d %d %d" lacks one argument at 2
  // and has one spare at 4.
  for (std::size_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(std::to_string(n) + " arguments");
    const std::vector<Value> args = argumentsOf(n);
    std::string walked;
    tmpl::appendSprintf(walked, format, args);
    auto plan = tmpl::FormatPlan::make(format, n);
    ASSERT_TRUE(plan);
    // The prefix shows that replay appends to text already there.
    std::string replayed = "kept:";
    tmpl::appendSprintfPlanned(replayed, *plan, args);
    EXPECT_EQ(replayed, "kept:" + walked);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FormatPlanTest, ::testing::ValuesIn(kFormats));

// A starred width or precision is read from an argument's value, but make receives only the
// argument count.
TEST(FormatPlan, WidthsFromArgumentsAreNotPlanned) {
  EXPECT_FALSE(tmpl::FormatPlan::make("%*d", 2));
  EXPECT_FALSE(tmpl::FormatPlan::make("%.*f", 2));
}

}  // namespace
