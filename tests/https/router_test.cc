// The route table: path cleaning, canonical redirects, longest match, the
// "*" answers, the default answers and the registration errors.
#include "https/http/clean_path.h"
#include "https/http/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "https/http/default_answers.h"
#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

using testing::exchange;
using testing::withoutDates;

struct CleanCase {
  std::string in;
  std::string out;
};

// The empty body is enough: the fixture only gives TEST_P access to GetParam(), and cleanPath
// needs no state between cases.
class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(cleanPath(GetParam().in), GetParam().out); }

// A trailing slash survives only if the input ends in one: "/a/b/.." cleans to "/a", but
// "/a/b/../" to "/a/". A ".." at the root is dropped, so "/a/../../b" gives "/b", and a path
// without a leading slash gains one. Names that merely start with dots, such as "..b" and ".c",
// are ordinary elements.
INSTANTIATE_TEST_SUITE_P(Table, CleanPathTest,
                         ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"a/b", "/a/b"},
                                           CleanCase{"/a//b", "/a/b"}, CleanCase{"/a/./b/", "/a/b/"},
                                           CleanCase{"/a/../../b", "/b"}, CleanCase{"/..", "/"},
                                           CleanCase{"/a/b/..", "/a"}, CleanCase{"/a/b/../", "/a/"},
                                           CleanCase{"//", "/"}, CleanCase{"/./", "/"},
                                           CleanCase{"/a/b/c/../../d/./e", "/a/d/e"},
                                           CleanCase{"/../a/..b/.c/", "/a/..b/.c/"}));

// Without a root, a ".." that has nothing left to remove must stay: in "a/../../b" the first ".."
// cancels "a" and the second remains, giving "../b". A result with no elements is written ".",
// where cleanPath gives "/".
TEST(CleanLexically, RelativePathsKeepLeadingDotDot) {
  EXPECT_EQ(cleanLexically("a/../../b"), "../b");
  EXPECT_EQ(cleanLexically("a/.."), ".");
  EXPECT_EQ(cleanLexically(""), ".");
}

// The route table of the program: "/" and "/resource/" record the path they
// were given; "/resource" is the implicit redirect.
class ProgramRoutes : public ::testing::Test {
 protected:
  // The handlers capture this and write to seen_, so they may run only while the fixture lives;
  // router_ is a member and goes with it. "/resource" is deliberately not registered here, since
  // an explicit entry would take the place of the redirect under test.
  ProgramRoutes() {
    router_.handle("/", [this](ResponseWriter& w, Request& r) {
      seen_ = "root " + r.url.path;
      notFoundAnswer(w, r);
    });
    router_.handle("/resource/", [this](ResponseWriter& w, Request& r) {
      seen_ = "resource " + r.url.path;
      (void)w.write("file");
    });
  }

  // Clearing first makes an empty seen_ mean that neither handler ran and the router answered by
  // itself. The request string may hold several requests in a row; the handlers assign rather than
  // append, so seen_ then names the last one that reached a handler.
  std::string answer(const std::string& request) {
    seen_.clear();
    return withoutDates(exchange(router_, request).response);
  }

  Router router_;
  std::string seen_;
};

// Builds the whole expected response, because the cases compare every byte, header order included.
// The date is the placeholder that withoutDates leaves.
std::string redirect301(const std::string& location, const std::string& body, bool close = false) {
  std::string head = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\nDate: <date>\r\n";
  if (body.empty()) {
    head += "Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n";
  } else {
    // The length follows from the body: linkBody("/x") is 35 fixed bytes plus 2 for the target, so
    // Content-Length is 37.
    head +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/html; charset=utf-8\r\n";
  }
  if (close) head += "Connection: close\r\n";
  return head + "\r\n" + body;
}

// The target goes in unescaped, so this suits only targets without HTML special characters; the
// case with "&" and quotes spells out its body instead.
std::string linkBody(const std::string& target) {
  return "<a href=\"" + target + "\">Moved Permanently</a>.\n\n";
}

// The 19 bytes are the 18 characters of the text plus its newline.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n";

struct RouteCase {
  const char* name;
  std::string request;
  std::string response;
  std::string seen;  // which handler ran, with the path it saw
};

// The target is inserted as it stands, so callers pass it already percent-encoded. No Connection
// header is sent, which lets a case append a second request to the same HTTP/1.1 connection.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

// The two kinds of redirect treat the query differently: "/resource?x=1" goes to "/resource/",
// while a cleaned path keeps its query, as "/a/../resource/x.css?v=2" does. CONNECT skips
// cleaning, so its handler sees "/resource/../x" unchanged. Where a request is followed by
// another, the expected text also shows whether the connection stayed open: after OPTIONS * with a
// 5000-byte body, or GET *, the second request gets no answer.
std::vector<RouteCase> routeCases() {
  return {
      {"ImplicitRedirect", get("/resource"), redirect301("/resource/", linkBody("/resource/")), ""},
      {"ImplicitRedirectDropsQuery", get("/resource?x=1"), redirect301("/resource/", linkBody("/resource/")),
       ""},
      {"ImplicitRedirectHeadHasNoBody", "HEAD /resource HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /resource/\r\nDate: <date>\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       ""},
      {"ImplicitRedirectPostHasNoBody", "POST /resource HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       redirect301("/resource/", ""), ""},
      {"DotDotRedirectKeepsQuery", get("/a/../resource/x.css?v=2"),
       redirect301("/resource/x.css?v=2", linkBody("/resource/x.css?v=2")), ""},
      {"DoubleSlashes", get("//resource//x.css"), redirect301("/resource/x.css", linkBody("/resource/x.css")),
       ""},
      {"EscapedTarget", get("/caf%C3%A9/./"), redirect301("/caf%C3%A9/", linkBody("/caf%C3%A9/")), ""},
      {"EscapesQuestionMarkAndSpace", get("/a%3Fb%20c/../d%23"), redirect301("/d%23", linkBody("/d%23")), ""},
      {"AbsoluteFormKeepsSchemeAndHost", get("http://example.com/x/../y?q"),
       redirect301("http://example.com/y?q", linkBody("http://example.com/y?q")), ""},
      {"EmptyQueryMarkKept", get("/a/./b?"), redirect301("/a/b?", linkBody("/a/b?")), ""},
      {"LinkTextIsEscaped", get("/x/./y?a=1&b='2'"),
       redirect301("/x/y?a=1&b='2'", "<a href=\"/x/y?a=1&amp;b=&#39;2&#39;\">Moved Permanently</a>.\n\n"),
       ""},
      {"RedirectThenNotFound", get("/resource/../x"), redirect301("/x", linkBody("/x")), ""},
      {"SubtreeItself", get("/resource/"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nfile",
       "resource /resource/"},
      {"LongestMatchWins", get("/resource/a/b.txt"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nfile",
       "resource /resource/a/b.txt"},
      {"PrefixIsNotASubtree", get("/resourcex"), kNotFound, "root /resourcex"},
      {"OtherSubtreeGoesToRoot", get("/resources/a"), kNotFound, "root /resources/a"},
      {"DecodedPathReachesHandler", get("/a%20b"), kNotFound, "root /a b"},
      {"ConnectIsNotRedirected", "CONNECT /resource/../x HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound,
       "root /resource/../x"},
      {"ConnectAuthorityForm", "CONNECT example.com:443 HTTP/1.1\r\nHost: h\r\n\r\n", kNotFound, "root "},
      {"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n" + get("/resource/"),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\n"
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nfile",
       "resource /resource/"},
      {"OptionsStarLongBodyCloses",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x') + get("/"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       ""},
      {"GetStarIsBadRequest", get("*") + get("/resource/"),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       ""},
      {"GetStarOnHttp10", "GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\n",
       ""},
  };
}

// ProgramRoutes already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class RouteTest : public ProgramRoutes, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, Answers) {
  const RouteCase& c = GetParam();
  EXPECT_EQ(answer(c.request), c.response);
  // Must come after answer(), which resets and fills seen_.
  EXPECT_EQ(seen_, c.seen);
}

// The case name becomes part of the test name, so it must be unique and use only characters gtest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Table, RouteTest, ::testing::ValuesIn(routeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Registering "/a/" first creates the redirect entry for "/a", which the second call then
// replaces. That is no duplicate, unlike registering the same pattern twice explicitly, which
// panics.
TEST(RouterRegistration, ExplicitEntryReplacesImplicitRedirect) {
  Router router;
  router.handle("/a/", [](ResponseWriter& w, Request&) { (void)w.write("tree"); });
  router.handle("/a", [](ResponseWriter& w, Request&) { (void)w.write("leaf"); });
  std::string response = exchange(router, get("/a")).response;
  // The blank line before "leaf" ties the match to the start of the body.
  EXPECT_NE(response.find("\r\n\r\nleaf"), std::string::npos) << response;
}

// Both patterns cover "/x", so the Host header alone decides; a host without patterns of its own
// falls back to "/".
TEST(RouterRegistration, HostPatternsAreTriedFirst) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) { (void)w.write("any"); });
  router.handle("example.com/", [](ResponseWriter& w, Request&) { (void)w.write("host"); });
  EXPECT_NE(exchange(router, "GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n").response.find("\r\n\r\nhost"),
            std::string::npos);
  EXPECT_NE(exchange(router, "GET /x HTTP/1.1\r\nHost: other\r\n\r\n").response.find("\r\n\r\nany"),
            std::string::npos);
}

// Lookups take no lock. A lookup that meets a registration sees the table
// before or after it, and the handler it found stays usable (the sanitizer
// build reports a handler freed under a lookup).
TEST(RouterLookup, RunsWhileRoutesAreRegistered) {
  Router router;
  // Registered before the readers start, so that each lookup has at least this match and a null
  // result can only mean a broken table.
  router.handle("/", [](ResponseWriter&, Request&) {});
  constexpr int kPatterns = 200;
  std::atomic<bool> registering{true};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (registering.load()) {
        // Steps of 17 give 12 paths per pass, from /p0/x to /p187/x, spread over the patterns. A
        // path not yet registered matches "/", so it is no miss.
        for (int i = 0; i < kPatterns; i += 17) {
          const Handler* h = router.match("", "/p" + std::to_string(i) + "/x");
          // Testing *h reads the handler itself, not just the pointer, which is what exposes one
          // freed too early.
          if (h == nullptr || !*h) misses.fetch_add(1);
        }
      }
    });
  }
  // These pointers are kept across all later registrations and compared at the end, so a handler
  // must keep its address while the table grows.
  std::vector<const Handler*> found;
  for (int i = 0; i < kPatterns; ++i) {
    router.handle("/p" + std::to_string(i) + "/", [](ResponseWriter&, Request&) {});
    found.push_back(router.match("", "/p" + std::to_string(i) + "/x"));
  }
  // Must precede the joins, since the readers loop until they see it.
  registering.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);  // "/" matches every path in every table
  for (int i = 0; i < kPatterns; ++i) {
    // Each registration is visible to the next lookup, and its redirect entry too.
    ASSERT_NE(found[i], nullptr);
    // Differing from the "/" handler proves that the lookup right after the registration already
    // found the new pattern.
    EXPECT_NE(found[i], router.match("", "/"));
    // Without its redirect entry, "/p5" would fall through to "/", because "/p5/" does not cover
    // the path without the slash.
    EXPECT_NE(router.match("", "/p" + std::to_string(i)), router.match("", "/"));
  }
}

}  // namespace
}  // namespace https
