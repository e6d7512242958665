// The result and error types: an error's text and code travel unchanged or
// wrapped in a prefix.
#include "support/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace support {
namespace {

// An error built without a code gets kOther, so callers that test for a specific code never match
// a plain text error.
TEST(Error, TextAndCode) {
  EXPECT_EQ(Error().text(), "");
  EXPECT_EQ(Error().code(), ErrorCode::kOther);
  EXPECT_EQ(Error("EOF").code(), ErrorCode::kOther);
  const Error closed("use of closed network connection", ErrorCode::kClosed);
  EXPECT_EQ(closed.text(), "use of closed network connection");
  EXPECT_EQ(closed.code(), ErrorCode::kClosed);
}

TEST(Error, WrappingPrefixesTheTextAndKeepsTheCode) {
  const Error inner("open x: no such file or directory", ErrorCode::kOs);
  // Each call puts its prefix in front of the text so far, so the last call ends up outermost. It
  // returns a new error and leaves inner as it was.
  const Error outer = inner.wrapped("template: ").wrapped("panic: ");
  EXPECT_EQ(outer.text(), "panic: template: open x: no such file or directory");
  EXPECT_EQ(outer.code(), ErrorCode::kOs);
  EXPECT_EQ(inner.text(), "open x: no such file or directory");
}

TEST(Error, EqualWhenTextAndCodeAre) {
  EXPECT_EQ(Error("EOF", ErrorCode::kEndOfInput), Error("EOF", ErrorCode::kEndOfInput));
  // The texts are the same, but the second error has the default kOther, and the code alone makes
  // them differ.
  EXPECT_NE(Error("EOF", ErrorCode::kEndOfInput), Error("EOF"));
  EXPECT_NE(Error("EOF"), Error("unexpected EOF"));
}

TEST(Result, HoldsTheValueOrTheError) {
  Result<std::string> good = std::string("value");
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);

  // A Result converts implicitly from an Error as well as from a value, so a function can return
  // either directly.
  Result<std::string> bad = Error("invalid range", ErrorCode::kMalformed);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().text(), "invalid range");
  EXPECT_EQ(bad.error().code(), ErrorCode::kMalformed);

  // A move-only value is moved out.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so value() must be called on an rvalue to give up the pointer
  // it holds.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

TEST(Status, SuccessOrOneError) {
  // There is no value to carry, so a default-constructed Status already means success.
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("broken pipe", ErrorCode::kOs);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error("broken pipe", ErrorCode::kOs));
}

}  // namespace
}  // namespace support
