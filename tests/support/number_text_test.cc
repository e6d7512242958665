// Integers as text at the edges of their types.
#include "support/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace support {
namespace {

TEST(NumberText, Decimal) {
  EXPECT_EQ(decimal(0), "0");
  EXPECT_EQ(decimal(int64_t{-1}), "-1");
  // The magnitude 9223372036854775808 does not fit int64_t, so negating the value in its own type
  // would overflow.
  EXPECT_EQ(decimal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(decimal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  std::string out = "length ";
  // This is 2^31, one more than a signed 32-bit integer holds; a detour through int32_t would
  // print a minus sign.
  appendDecimal(out, uint32_t{2147483648u});
  EXPECT_EQ(out, "length 2147483648");
}

TEST(NumberText, LowerHexHasNoLeadingZeros) {
  EXPECT_EQ(lowerHex(0), "0");
  EXPECT_EQ(lowerHex(0x0303), "303");
  EXPECT_EQ(lowerHex(0xfeff), "feff");
  EXPECT_EQ(lowerHex(std::numeric_limits<uint64_t>::max()), "ffffffffffffffff");
}

}  // namespace
}  // namespace support
