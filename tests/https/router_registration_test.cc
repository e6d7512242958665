// Registration errors of the route table end the program abnormally with
// their fixed messages. (Kept apart from the exchange tests: the death tests
// fork the process.)
#include <gtest/gtest.h>

#include "https/http/router.h"

namespace https {
namespace {

TEST(RouterDeathTest, EmptyPattern) {
  EXPECT_EXIT(
      {
        Router r;
        r.handle("", [](ResponseWriter&, Request&) {});
      },
      ::testing::ExitedWithCode(2), "^panic: http: invalid pattern \n\n");
}

TEST(RouterDeathTest, NoHandler) {
  EXPECT_EXIT(
      {
        Router r;
        r.handle("/", Handler());
      },
      ::testing::ExitedWithCode(2), "^panic: http: nil handler\n\n");
}

TEST(RouterDeathTest, TwoRegistrations) {
  EXPECT_EXIT(
      {
        Router r;
        r.handle("/x/", [](ResponseWriter&, Request&) {});
        r.handle("/x/", [](ResponseWriter&, Request&) {});
      },
      ::testing::ExitedWithCode(2), "^panic: http: multiple registrations for /x/\n\n");
}

}  // namespace
}  // namespace https
