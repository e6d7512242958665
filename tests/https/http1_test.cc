// The HTTP/1.x connection loop: raw answers to malformed heads, the request
// checks, Expect handling, pipelining, bodies, hang-ups and failing handlers.
#include "https/http1/connection.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "https/http/handler_call.h"
#include "https/runtime/runtime.h"
#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

using testing::exchange;
using testing::readAtLeastFd;
using testing::withoutDates;
using testing::withoutLogTimes;
using testing::writeAllFd;

// The reason line goes out twice, as the status line and as the body. There is no Date and no
// Content-Length, so only the close marks the body's end, and tests can compare these answers byte
// for byte.
std::string rawAnswer(const std::string& reasonLine) {
  return "HTTP/1.1 " + reasonLine +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + reasonLine;
}

// Answers with the method and raw target it saw.
Router& echoRouter() {
  // Built on the first call and never destroyed, so the returned reference stays valid for the
  // whole run. The handler keeps no state, which lets tests share it.
  static Router* router = [] {
    auto* r = new Router;
    // The handler never reads req.body, so for a POST the connection itself has to get past the
    // unread body before the next request.
    r->handle("/", [](ResponseWriter& w, Request& req) { (void)w.write(req.method + " " + req.rawTarget); });
    return r;
  }();
  return *router;
}

// Content-Length follows from the text: "GET /one" gives 8. The literal "<date>" matches only
// responses that went through withoutDates. No Connection field is listed, so a match also shows
// that the server announced no close.
std::string echoAnswer(const std::string& text, const std::string& version = "HTTP/1.1") {
  return version + " 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text;
}

// `request` holds only the faulty head; the test appends the valid one. `name` becomes part of the
// test's name, so it must be unique and made of letters and digits.
struct RejectCase {
  const char* name;
  std::string request;
  std::string response;
};

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, AnswersRawAndCloses) {
  // Each request is followed by a valid one, which must not be answered.
  std::string request = GetParam().request + "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The whole stream up to the close is compared, so an answer to the appended request would make
  // it longer and fail the case.
  EXPECT_EQ(exchange(echoRouter(), request).response, GetParam().response);
}

const std::string kPlain400 = rawAnswer("400 Bad Request");

// Faults of syntax and framing get the bare 400, while the version, Host and header field checks
// add their reason. "HTTP/3.0" without Host breaks two rules and so fixes which check comes first.
// In InvalidValue the escape ends at \x01 only because 'z' is no hex digit; a letter from a to f
// there would become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectTest,
    ::testing::Values(
        RejectCase{"SingleSpace", "GET /\r\n\r\n", kPlain400}, RejectCase{"EmptyLine", "\r\n\r\n", kPlain400},
        RejectCase{"BadMethod", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        RejectCase{"BadVersion", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", kPlain400},
        RejectCase{"TrailingWords", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", kPlain400},
        RejectCase{"BadEscape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        RejectCase{"RelativeTarget", "GET x HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        RejectCase{"LineWithoutColon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", kPlain400},
        RejectCase{"FoldedLine", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", kPlain400},
        RejectCase{"BadLength", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", kPlain400},
        RejectCase{"SignedLength", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", kPlain400},
        RejectCase{"ConflictingLengths",
                   "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", kPlain400},
        RejectCase{"UnsupportedCoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                   kPlain400},
        RejectCase{"Http2WithoutPri", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
                   rawAnswer("400 Bad Request: unsupported protocol version")},
        RejectCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n",
                   rawAnswer("400 Bad Request: missing required Host header")},
        RejectCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                   rawAnswer("400 Bad Request: too many Host headers")},
        RejectCase{"MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                   rawAnswer("400 Bad Request: malformed Host header")},
        RejectCase{"InvalidName", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
                   rawAnswer("400 Bad Request: invalid header name")},
        RejectCase{"InvalidValue", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
                   rawAnswer("400 Bad Request: invalid header value")},
        RejectCase{"VersionCheckedBeforeHost", "GET / HTTP/3.0\r\n\r\n",
                   rawAnswer("400 Bad Request: unsupported protocol version")}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is 1 MiB plus 4096 bytes, and the rest of the head adds 32, which makes 1052704. With
// the next test, whose head is 1000032 bytes, this brackets the limit without fixing its exact
// value.
TEST(Http1Head, TooLargeHeadGets431) {
  std::string request = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1052672, 'v') + "\r\n\r\n";
  EXPECT_EQ(exchange(echoRouter(), request).response, rawAnswer("431 Request Header Fields Too Large"));
}

TEST(Http1Head, LargeHeadWithinLimitIsServed) {
  std::string request = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1000000, 'v') + "\r\n\r\n";
  EXPECT_EQ(withoutDates(exchange(echoRouter(), request).response), echoAnswer("GET /"));
}

// Counterpart of the MissingHost case: Host is demanded of HTTP/1.1 but not of HTTP/1.0. The
// answer carries the request's version.
TEST(Http1Head, Http10WithoutHostIsServed) {
  EXPECT_EQ(withoutDates(exchange(echoRouter(), "GET /a?b HTTP/1.0\r\n\r\n").response),
            echoAnswer("GET /a?b", "HTTP/1.0"));
}

// A lone \n ends the request line, the field and the head, while the answer still uses \r\n.
TEST(Http1Head, BareLineFeedsAreAccepted) {
  EXPECT_EQ(withoutDates(exchange(echoRouter(), "GET /x HTTP/1.1\nHost: a\n\n").response),
            echoAnswer("GET /x"));
}

// The last answer has the head a GET would get, with no body after it. Its Content-Length of 11 is
// the size of "HEAD /three", the text the handler wrote.
TEST(Http1Pipelining, AnswersInOrder) {
  std::string request =
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\nHEAD /three HTTP/1.1\r\nHost: "
      "a\r\n\r\n";
  EXPECT_EQ(withoutDates(exchange(echoRouter(), request).response),
            echoAnswer("GET /one") + echoAnswer("GET /two") +
                "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\nContent-Type: text/plain; "
                "charset=utf-8\r\n\r\n");
}

// Content-Length 3 covers just "abc". The \r\n after it belongs to neither request and must be
// dropped, or it would be read as an empty request line.
TEST(Http1Pipelining, StrayLineEndsAfterPostAreSkipped) {
  std::string request =
      "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc\r\nGET /g HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(withoutDates(exchange(echoRouter(), request).response),
            echoAnswer("POST /p") + echoAnswer("GET /g"));
}

// After a GET the extra \r\n is taken as the next request line. Being empty it earns the plain
// 400, as in the EmptyLine case, and the close leaves /h unanswered.
TEST(Http1Pipelining, LineEndsAfterGetAreNotSkipped) {
  std::string request = "GET /g HTTP/1.1\r\nHost: a\r\n\r\n\r\nGET /h HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(withoutDates(exchange(echoRouter(), request).response), echoAnswer("GET /g") + kPlain400);
}

// What a handler saw of its request.
struct SeenRequest {
  // `proto` joins the text and the parsed numbers, as in "HTTP/1.1 1.1". `headers` is a run of
  // "name=value;" entries, and `body` ends with "<error: ...>" when a read failed.
  std::string method, rawTarget, path, rawQuery, proto, host, headers, body;
  int64_t contentLength = 0;
  support::ErrorCode bodyErrorCode = support::ErrorCode::kOther;  // of the read that failed
};

// Serves one request on a router of its own and returns what the handler stored. The handler
// writes to `seen` by reference, so this relies on exchange() returning only once the handler is
// done. The response is dropped.
SeenRequest capture(const std::string& request) {
  SeenRequest seen;
  Router router;
  router.handle("/", [&seen](ResponseWriter&, Request& r) {
    seen.method = r.method;
    seen.rawTarget = r.rawTarget;
    seen.path = r.url.path;
    seen.rawQuery = r.url.rawQuery;
    seen.proto = r.proto + " " + std::to_string(r.protoMajor) + "." + std::to_string(r.protoMinor);
    seen.host = r.host;
    // A field sent twice gives one entry per value, so X-Multi appears as "X-Multi=1;X-Multi=2;".
    // This runs before the body is read.
    for (const auto& [name, values] : r.header.fields()) {
      for (const auto& v : values) seen.headers += name + "=" + v + ";";
    }
    seen.contentLength = r.contentLength;
    // Small on purpose of the loop: the 15 bytes of "hello, world!!!" need at least three reads,
    // so reads that stop inside a chunk are exercised too.
    char buf[7];
    for (;;) {
      support::Result<size_t> n = r.body->read(buf, sizeof buf);
      // The error text goes after the bytes already read, so a test sees both how far the body got
      // and why it stopped. A read of 0 is the regular end and leaves bodyErrorCode at kOther.
      if (!n) {
        seen.body += "<error: " + n.error().text() + ">";
        seen.bodyErrorCode = n.error().code();
        break;
      }
      if (*n == 0) break;
      seen.body.append(buf, *n);
    }
  });
  (void)exchange(router, request);
  return seen;
}

// The path is decoded, so %2F turns into a slash, while the query keeps %41 as sent. Field names
// come out in canonical case, blanks around values are trimmed, repeated values keep their order,
// and Host is found only in `host`.
TEST(Http1Request, FieldsAsSent) {
  SeenRequest seen = capture(
      "PUT /a%20b/c%2Fd?x=%41&y HTTP/1.1\r\nhost: example.com:8443\r\ncontent-type:  text/x \r\n"
      "x-multi: 1\r\nX-MULTI: 2\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.rawTarget, "/a%20b/c%2Fd?x=%41&y");
  EXPECT_EQ(seen.path, "/a b/c/d");
  EXPECT_EQ(seen.rawQuery, "x=%41&y");
  EXPECT_EQ(seen.proto, "HTTP/1.1 1.1");
  EXPECT_EQ(seen.host, "example.com:8443");
  EXPECT_EQ(seen.headers, "Content-Length=5;Content-Type=text/x;X-Multi=1;X-Multi=2;");
  EXPECT_EQ(seen.contentLength, 5);
  EXPECT_EQ(seen.body, "hello");
}

// Chunk sizes are hexadecimal: 5 covers "hello" and A the ten bytes of ", world!!!". The extension
// after the semicolon is ignored. A length of -1 means none was announced, and the empty field
// list shows that Transfer-Encoding is not passed on as a header.
TEST(Http1Request, ChunkedBody) {
  SeenRequest seen = capture(
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(seen.body, "hello, world!!!");
  EXPECT_EQ(seen.contentLength, -1);
  EXPECT_EQ(seen.headers, "");
}

// A body that ends early or breaks its framing: the text the handler reads
// and the code that callers decide by.
struct BodyErrorCase {
  std::string name;
  std::string request;  // the head and body bytes; then the client closes
  std::string body;     // what the handler read, with the error's text
  support::ErrorCode code;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BodyErrorCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const BodyErrorCase& c, std::ostream* os) { *os << c.name; }

class Http1BodyError : public ::testing::TestWithParam<BodyErrorCase> {};

TEST_P(Http1BodyError, TextAndCode) {
  SeenRequest seen = capture(GetParam().request);
  EXPECT_EQ(seen.body, GetParam().body);
  EXPECT_EQ(seen.bodyErrorCode, GetParam().code);
}

constexpr std::string_view kChunkedHead = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

// ChunkEndCutShort and ChunkEndMalformed differ only in a final \r\n and yield the same text, yet
// the first must report kEndOfInput and the second kMalformed. That is why text and code are both
// checked.
INSTANTIATE_TEST_SUITE_P(
    Table, Http1BodyError,
    ::testing::Values(
        BodyErrorCase{"LengthCutShort", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
                      "abc<error: unexpected EOF>", support::ErrorCode::kEndOfInput},
        BodyErrorCase{"ChunkDataCutShort", std::string(kChunkedHead) + "5\r\nhel",
                      "hel<error: unexpected EOF>", support::ErrorCode::kEndOfInput},
        BodyErrorCase{"ChunkSizeLineCutShort", std::string(kChunkedHead) + "5\r\nhello\r\n3",
                      "hello<error: unexpected EOF>", support::ErrorCode::kEndOfInput},
        BodyErrorCase{"TrailerCutShort", std::string(kChunkedHead) + "0\r\nX-T: y", "<error: unexpected EOF>",
                      support::ErrorCode::kEndOfInput},
        BodyErrorCase{"ChunkEndCutShort", std::string(kChunkedHead) + "5\r\nhelloXX",
                      "hello<error: malformed chunked encoding>", support::ErrorCode::kEndOfInput},
        BodyErrorCase{"ChunkEndMalformed", std::string(kChunkedHead) + "5\r\nhelloXX\r\n",
                      "hello<error: malformed chunked encoding>", support::ErrorCode::kMalformed},
        BodyErrorCase{"ChunkSizeNotHex", std::string(kChunkedHead) + "zz\r\n",
                      "<error: invalid byte in chunk length>", support::ErrorCode::kMalformed}),
    [](const ::testing::TestParamInfo<BodyErrorCase>& info) { return info.param.name; });

// An absolute target is accepted, unlike the "x" of RelativeTarget. rawTarget keeps it whole,
// while path and query come from the part after the authority.
TEST(Http1Request, AbsoluteFormTarget) {
  SeenRequest seen = capture("GET https://Example.com:8443/p?q HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(seen.rawTarget, "https://Example.com:8443/p?q");
  EXPECT_EQ(seen.path, "/p");
  EXPECT_EQ(seen.rawQuery, "q");
}

// Client for Expect tests: sends the head, reads what comes, then maybe the body.
struct ContinueClient {
  std::string beforeBody;  // what arrived before the body was sent
};

TEST(Http1Expect, ContinueOnlyWhenBodyIsRead) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request& r) {
    char buf[16];
    support::Result<size_t> n = r.body->read(buf, sizeof buf);
    (void)w.write(n.ok() ? std::string(buf, *n) : "error");
  });
  // Kept apart from the returned string, so that result.response holds the final answer alone.
  std::string interim;
  testing::ExchangeResult result = exchange(router, [&interim](int fd) {
    writeAllFd(fd, "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    const std::string expected = "HTTP/1.1 100 Continue\r\n\r\n";
    // Waits for the 25 bytes of the interim answer before sending the body. A server that held
    // them back until the body came would be caught here.
    readAtLeastFd(fd, interim, expected.size());
    writeAllFd(fd, "body");
    ::shutdown(fd, SHUT_WR);
    // The sending side is already shut, so the server finds no further request and ends the
    // connection, which lets this read finish.
    return testing::readToEndFd(fd);
  });
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(withoutDates(result.response), echoAnswer("body"));
}

// The client neither sends its body nor closes, so the exchange ends only if the server closes.
// The exact comparison also rules out a 100 Continue before the 200.
TEST(Http1Expect, NoContinueWhenBodyIsNotRead) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) { (void)w.write("no"); });
  testing::ExchangeResult result = testing::exchangeKeepingOpen(
      router, "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(withoutDates(result.response),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\nno");
}

// Unlike the raw 400 answers, this one carries a Date and a zero Content-Length. The valid request
// behind it must stay unanswered.
TEST(Http1Expect, OtherExpectationFails) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(withoutDates(exchange(echoRouter(), request).response),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST(Http1Cancel, HangUpCancelsRequest) {
  Router router;
  bool cancelled = false;
  router.handle("/", [&cancelled](ResponseWriter&, Request& r) {
    // Gives up after 10000 sleeps of 1 ms, at least ten seconds, so a hang-up that goes unnoticed
    // fails the test instead of blocking it.
    for (int i = 0; i < 10000 && !r.cancel->cancelled; ++i) sleepFor(std::chrono::milliseconds(1));
    cancelled = r.cancel->cancelled;
  });
  (void)exchange(router, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(cancelled);
}

// Bytes of the next request already waiting must not be mistaken for the client leaving. The
// client keeps its side open, so the third request's "Connection: close" is what ends the
// exchange. Three entries also prove that each request reached the handler.
TEST(Http1Cancel, PipelinedRequestIsNoHangUp) {
  Router router;
  std::vector<bool> cancelledAtStart;
  router.handle("/", [&cancelledAtStart](ResponseWriter& w, Request& r) {
    cancelledAtStart.push_back(r.cancel->cancelled);
    (void)w.write("x");
  });
  std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  (void)testing::exchangeKeepingOpen(router,
                                     request + "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(cancelledAtStart, (std::vector<bool>{false, false, false}));
}

// The text written before the throw must not reach the client, and the second request must not be
// served: the response is empty and the log names the panic once.
TEST(Http1Panic, LogsAndClosesWithoutAnswer) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) {
    (void)w.write("partial");
    throw std::runtime_error("boom");
  });
  testing::ExchangeResult result =
      exchange(router, "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(result.response, "");
  std::string log = withoutLogTimes(result.log);
  const std::string head = "http: panic serving 192.0.2.7:40000: boom\n";
  // (Sanitizer builds may add their own notes to standard error.)
  size_t at = log.find(head);
  // An ASSERT, because the checks below search from `at` and read the log's last character.
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(head, at + 1), std::string::npos) << "one log line";
  // The stack trace has to follow the panic line, so the search starts behind it.
  EXPECT_NE(log.find("[running]:\n", at + head.size()), std::string::npos) << log;
  EXPECT_EQ(log.back(), '\n');
}

// Throwing AbortRequest also drops the connection without an answer, but the log must stay empty,
// unlike with the runtime_error above.
TEST(Http1Panic, AbortSentinelIsQuiet) {
  Router router;
  router.handle("/", [](ResponseWriter&, Request&) { throw AbortRequest{}; });
  testing::ExchangeResult result = exchange(router, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(result.response, "");
  EXPECT_EQ(result.log, "");
}

}  // namespace
}  // namespace https
