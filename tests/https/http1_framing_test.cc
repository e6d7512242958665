// How the HTTP/1.x connection frames request bodies when the head is
// hostile or at the edge: Content-Length values at the limit of a signed
// 64-bit count, heads that carry two framings (or a transfer coding before
// HTTP/1.1), and a chunk line refused while the client is still sending.
#include <gtest/gtest.h>

#include <cerrno>

#include "https/http1/connection.h"
#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

using testing::exchange;
using testing::withoutDates;
using testing::writeAllFd;

// Answers with the method, the raw target, the content length and the body
// as far as it could be read.
Router& framingRouter() {
  static Router* router = [] {
    auto* r = new Router;
    r->handle("/", [](ResponseWriter& w, Request& req) {
      std::string body;
      if (req.method == "PUT") {
        char buf[64];
        for (;;) {
          support::Result<size_t> n = req.body->read(buf, sizeof buf);
          if (!n) {
            body += "<" + n.error().text() + ">";
            break;
          }
          if (*n == 0) break;
          body.append(buf, *n);
        }
      }
      (void)w.write(req.method + " " + req.rawTarget + " " + std::to_string(req.contentLength) + " [" + body +
                    "]");
    });
    return r;
  }();
  return *router;
}

std::string answer(const std::string& text, const std::string& extraFields = "",
                   const std::string& version = "HTTP/1.1") {
  return version + " 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + extraFields + "\r\n" + text;
}

const std::string kPlain400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

struct FramingCase {
  const char* name;
  std::string request;
  std::string response;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, AnswerAndWhatFollows) {
  EXPECT_EQ(withoutDates(exchange(framingRouter(), GetParam().request).response), GetParam().response);
}

const std::string kNext = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kClose = "Connection: close\r\n";

INSTANTIATE_TEST_SUITE_P(
    ContentLength, FramingTest,
    ::testing::Values(
        // The largest counts that fit are accepted (the body is announced,
        // never sent, so the connection closes after the answer).
        FramingCase{"Max", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
                    answer("GET / 9223372036854775807 []", kClose)},
        FramingCase{"MaxMinusSeven",
                    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775800\r\n\r\n",
                    answer("GET / 9223372036854775800 []", kClose)},
        FramingCase{"LeadingZeros",
                    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0009223372036854775807\r\n\r\n",
                    answer("GET / 9223372036854775807 []", kClose)},
        FramingCase{"BelowTheGuard",
                    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 922337203685477579\r\n\r\n",
                    answer("GET / 922337203685477579 []", kClose)},
        FramingCase{"MaxPlusOne", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
                    kPlain400},
        FramingCase{"MaxPlusTen", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775817\r\n\r\n",
                    kPlain400},
        FramingCase{"UnsignedMaxPlusOne",
                    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n", kPlain400},
        FramingCase{"TwentyNines",
                    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", kPlain400},
        FramingCase{"SmallStillKeepsTheConnection",
                    "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + kNext,
                    answer("PUT / 3 [abc]") + answer("GET /next 0 []")}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    TwoFramings, FramingTest,
    ::testing::Values(
        // Read by the transfer coding as before, but nothing after the body
        // is taken as a request.
        FramingCase{"LengthAndChunkedBodyRead",
                    "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n" +
                        kNext,
                    answer("PUT / -1 [abc]", kClose)},
        FramingCase{"ChunkedAndLengthBodyUnread",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                    "0\r\n\r\n" +
                        kNext,
                    answer("POST / -1 []", kClose)},
        FramingCase{
            "ChunkedAloneKeepsTheConnection",
            "PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kNext,
            answer("PUT / -1 [abc]") + answer("GET /next 0 []")},
        // HTTP/1.0 knows no transfer coding: the body is taken by its
        // length, and the connection ends after the answer even when the
        // client asked to keep it.
        FramingCase{"Http10ChunkedKeepAlive",
                    "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "GET /smuggled HTTP/1.0\r\n\r\n",
                    answer("POST / 0 []", "", "HTTP/1.0")},
        FramingCase{"Http10ChunkedWithLength",
                    "PUT / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
                    "chunked\r\nContent-Length: 3\r\n\r\n"
                    "abcGET /smuggled HTTP/1.0\r\n\r\n",
                    answer("PUT / 3 [abc]", "", "HTTP/1.0")},
        FramingCase{"Http10KeepAliveWithoutCodingKeepsTheConnection",
                    "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /next HTTP/1.0\r\n\r\n",
                    answer("GET / 0 []", "Connection: keep-alive\r\n", "HTTP/1.0") +
                        answer("GET /next 0 []", "", "HTTP/1.0")}),
    [](const auto& info) { return std::string(info.param.name); });

// A chunk line over its limit ends the body; the client may still be
// uploading, so the connection closes its sending side first and stays open
// a moment, letting the client read the answer instead of meeting a reset.
TEST(Http1RefusedChunkLine, AnswerThenGracefulClose) {
  int writeAfterEnd = -1;
  int writeErrno = 0;
  testing::ExchangeResult result = exchange(framingRouter(), [&](int fd) {
    writeAllFd(fd,
               "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(8192, '1'));
    std::string response = testing::readToEndFd(fd);
    // The answer has ended; the server still takes what the client sends.
    writeAfterEnd = static_cast<int>(::send(fd, "1111", 4, MSG_NOSIGNAL));
    writeErrno = errno;
    return response;
  });
  EXPECT_EQ(withoutDates(result.response), answer("POST / -1 []", kClose));
  EXPECT_EQ(writeAfterEnd, 4) << "errno " << writeErrno;
}

}  // namespace
}  // namespace https
