// Request targets: the four forms, percent-decoding of the path, the query
// as sent, and the targets that do not parse.
#include "https/http/request_target.h"

#include <gtest/gtest.h>

namespace https {
namespace {

// One request target and what parsing it must give. The fields after ok matter only when ok is
// true; rows that must fail leave them empty and nothing compares them.
struct TargetCase {
  std::string method;
  std::string target;
  bool ok;
  std::string scheme = "", host = "", path = "", rawQuery = "";
  bool forceQuery = false;
};

class RequestTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RequestTargetTest, Parses) {
  const TargetCase& c = GetParam();
  Url url;
  url.path = "left over";  // parsing must replace what an earlier request left
  support::Status s = parseRequestTarget(c.method, c.target, url);
  // An assertion rather than an expectation, so a row with the wrong outcome stops here instead of
  // also reporting every Url field.
  ASSERT_EQ(s.ok(), c.ok) << c.target;
  if (!c.ok) return;
  EXPECT_EQ(url.scheme, c.scheme);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.path, c.path);
  EXPECT_EQ(url.rawQuery, c.rawQuery);
  EXPECT_EQ(url.forceQuery, c.forceQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestTargetTest,
    ::testing::Values(
        TargetCase{"GET", "/", true, "", "", "/", ""},
        TargetCase{"GET", "/a%2Fb%20c?x=%41+1", true, "", "", "/a/b c", "x=%41+1"},
        TargetCase{"GET", "/a+b#frag", true, "", "", "/a+b#frag", ""},
        TargetCase{"GET", "/q?", true, "", "", "/q", "", true},
        TargetCase{"GET", "/q??", true, "", "", "/q", "?"}, TargetCase{"GET", "*", true, "", "", "*", ""},
        TargetCase{"GET", "HTTPS://Example.COM:8443/p?q=1", true, "https", "Example.COM:8443", "/p", "q=1"},
        TargetCase{"GET", "http://user:pw@host/p", true, "http", "host", "/p", ""},
        TargetCase{"GET", "http://[::1]:8443/", true, "http", "[::1]:8443", "/", ""},
        TargetCase{"GET", "http://host", true, "http", "host", "", ""},
        TargetCase{"CONNECT", "example.com:443", true, "", "example.com:443", "", ""},
        TargetCase{"CONNECT", "/p", true, "", "", "/p", ""}, TargetCase{"GET", "", false, "", "", "", ""},
        TargetCase{"GET", "x/y", false, "", "", "", ""}, TargetCase{"GET", "/%zz", false, "", "", "", ""},
        TargetCase{"GET", "/%4", false, "", "", "", ""}, TargetCase{"GET", "/a\x7f", false, "", "", "", ""},
        TargetCase{"GET", ":x", false, "", "", "", ""},
        TargetCase{"GET", "http://ho st/", false, "", "", "", ""},
        TargetCase{"GET", "http://host:8x/", false, "", "", "", ""},
        TargetCase{"GET", "http://[::1/", false, "", "", "", ""}));

// The input counts as already decoded, so its % becomes %25. Each byte is escaped alone with
// upper-case digits: the two bytes \xc3\xa9 give %C3%A9.
TEST(EscapedPath, EscapesAllButTheKeptBytes) {
  std::string out;
  appendEscapedPath(out, "/a-_.~$&+,/:;=@?# %\xc3\xa9Z9");
  EXPECT_EQ(out, "/a-_.~$&+,/:;=@%3F%23%20%25%C3%A9Z9");
}

}  // namespace
}  // namespace https
