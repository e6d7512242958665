/*
 * Checks the text that appendFloat adds for a value, a verb and a precision. One parameterised
 * test reads its rows from three tables: shortest digits, requested precision and binary forms.
 * These rows leave the last argument at its default, which treats the value as a double. A
 * separate loop passes 32 there, because the shortest digits depend on how wide the value's own
 * type is.
 */
#include "template/exec/format_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tmpl {
namespace {

// A precision of -1 asks for as many digits as the value needs.
struct FloatCase {
  double value;
  char verb;
  int precision;
  const char* expected;
};

class FloatTextTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatTextTest, Text) {
  const FloatCase& c = GetParam();
  // The leading "<" would be lost if the function assigned to the string instead of appending.
  std::string out = "<";
  appendFloat(out, c.value, c.verb, c.precision);
  EXPECT_EQ(out, std::string("<") + c.expected) << c.verb << " precision " << c.precision;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shortest means the fewest digits that read back as the same double, so 0.1 + 0.2 needs all
// seventeen. Here 'g' turns to exponent form below exponent -4 or from 6 upwards: 100000 stays
// plain and 1e6 does not.
INSTANTIATE_TEST_SUITE_P(
    Shortest, FloatTextTest,
    ::testing::Values(FloatCase{1.5, 'g', -1, "1.5"}, FloatCase{3, 'g', -1, "3"},
                      FloatCase{1e6, 'g', -1, "1e+06"}, FloatCase{100000, 'g', -1, "100000"},
                      FloatCase{123456, 'g', -1, "123456"}, FloatCase{1234567, 'g', -1, "1.234567e+06"},
                      FloatCase{1e-5, 'g', -1, "1e-05"}, FloatCase{0.0001, 'g', -1, "0.0001"},
                      FloatCase{0.00012345, 'g', -1, "0.00012345"}, FloatCase{1e21, 'g', -1, "1e+21"},
                      FloatCase{1e20, 'g', -1, "1e+20"}, FloatCase{1e100, 'g', -1, "1e+100"},
                      FloatCase{0, 'g', -1, "0"}, FloatCase{-0.0, 'g', -1, "-0"},
                      FloatCase{kNaN, 'g', -1, "NaN"}, FloatCase{kInf, 'g', -1, "+Inf"},
                      FloatCase{-kInf, 'g', -1, "-Inf"}, FloatCase{5e-324, 'g', -1, "5e-324"},
                      FloatCase{1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
                      FloatCase{0.1 + 0.2, 'g', -1, "0.30000000000000004"}, FloatCase{-2.5, 'g', -1, "-2.5"},
                      FloatCase{1e6, 'G', -1, "1E+06"}, FloatCase{1e6, 'e', -1, "1e+06"},
                      FloatCase{1.25e-7, 'e', -1, "1.25e-07"}, FloatCase{0, 'e', -1, "0e+00"},
                      FloatCase{1e21, 'f', -1, "1000000000000000000000"},
                      FloatCase{1.25e-7, 'f', -1, "0.000000125"}, FloatCase{0, 'f', -1, "0"}));

// Exact ties go to the even digit, so 2.5 gives 2 and 3.5 gives 4. Rounding may carry into the
// exponent: 9.99 with one decimal becomes 1.0e+01. For 'g' the precision counts significant
// digits, 0 acts as 1, and it also sets the switch to exponent form, so 1e6 stays plain at
// precision 7.
INSTANTIATE_TEST_SUITE_P(
    WithPrecision, FloatTextTest,
    ::testing::Values(FloatCase{3.14159, 'f', 2, "3.14"}, FloatCase{2.5, 'f', 0, "2"},
                      FloatCase{3.5, 'f', 0, "4"}, FloatCase{1.5, 'f', 6, "1.500000"},
                      FloatCase{-0.0, 'f', 1, "-0.0"}, FloatCase{1e-10, 'f', 3, "0.000"},
                      FloatCase{1e300, 'f', 0,
                                "1000000000000000052504760255204420248704468581108159154915854115511802457988"
                                "9081957863713750804478640437044438328838781769425232353604305756447921847867"
                                "0698284838720092657580373783023379478809005936895323497079994508111903896764"
                                "0880074652742780142494579258788820056842838115669472196386865459400540160"},
                      FloatCase{1.5, 'e', 6, "1.500000e+00"}, FloatCase{123456, 'e', 2, "1.23e+05"},
                      FloatCase{9.99, 'e', 1, "1.0e+01"}, FloatCase{0, 'e', 3, "0.000e+00"},
                      FloatCase{1.5, 'E', 0, "2E+00"}, FloatCase{1e-300, 'e', 1, "1.0e-300"},
                      FloatCase{1234, 'g', 2, "1.2e+03"}, FloatCase{100, 'g', 3, "100"},
                      FloatCase{1.5, 'g', 3, "1.5"}, FloatCase{0.000012345, 'g', 3, "1.23e-05"},
                      FloatCase{0.00012345, 'g', 3, "0.000123"}, FloatCase{123456789, 'g', 5, "1.2346e+08"},
                      FloatCase{2.5, 'g', 0, "2"}, FloatCase{0, 'g', 3, "0"},
                      FloatCase{1e6, 'g', 7, "1000000"}, FloatCase{1e6, 'G', 2, "1E+06"}));

// The 'x' form scales the leading digit to 1, even for the smallest subnormal: -10 is -1.25 times
// 2^3, and a quarter is hex .4. Rounding 1.96875 to no hex digits carries to 2, written 0x1p+01.
// The 'b' form is an integer times a power of two, with 2^52 and p-52 making 1.
INSTANTIATE_TEST_SUITE_P(
    Binary, FloatTextTest,
    ::testing::Values(FloatCase{1, 'x', -1, "0x1p+00"}, FloatCase{1.5, 'x', -1, "0x1.8p+00"},
                      FloatCase{-10, 'X', -1, "-0X1.4P+03"}, FloatCase{1, 'x', 2, "0x1.00p+00"},
                      FloatCase{1.96875, 'x', 0, "0x1p+01"}, FloatCase{0, 'x', -1, "0x0p+00"},
                      FloatCase{5e-324, 'x', -1, "0x1p-1074"}, FloatCase{1, 'b', -1, "4503599627370496p-52"},
                      FloatCase{0, 'b', -1, "0p-1074"}));

// A float has a 24-bit significand, so 1.0f in 'b' form is 2^23 with p-23, where the double uses
// 2^52.
TEST(Float32TextTest, UsesTheDigitsAndLayoutOfThe32BitValue) {
  struct Case {
    float value;
    char verb;
    const char* expected;
  } cases[] = {{0.1f, 'g', "0.1"},       {1e6f, 'g', "1e+06"},       {3.4028235e38f, 'g', "3.4028235e+38"},
               {1.5f, 'x', "0x1.8p+00"}, {1.0f, 'b', "8388608p-23"}, {1e-45f, 'g', "1e-45"}};
  for (const Case& c : cases) {
    std::string out;
    appendFloat(out, c.value, c.verb, -1, 32);
    EXPECT_EQ(out, c.expected) << c.value;
  }
  // The same float without the 32 is read as a double, whose neighbours lie much closer, so more
  // digits are needed to single it out.
  std::string out;
  appendFloat(out, 0.1f, 'g', -1);
  EXPECT_EQ(out, "0.10000000149011612");
}

}  // namespace
}  // namespace tmpl
