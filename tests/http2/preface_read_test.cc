// How a failed read of the client preface is reported: the client going
// away (end of input, a read of a connection closed on this side) is not
// logged, any other failure is, and the two are told apart by the error's
// code, not its text.
#include <gtest/gtest.h>

#include <string>

#include "http2/scripted_client.h"
#include "https/runtime/stream.h"

namespace https::http2 {
namespace {

// A stream that hands out `bytes` and then fails its reads with `failure`
// (or ends when the failure is empty).
class FailingStream final : public Stream {
 public:
  FailingStream(std::string bytes, support::Status failure)
      : bytes_(std::move(bytes)), failure_(std::move(failure)) {}

  support::Result<size_t> read(char* buf, size_t len) override {
    if (pos_ < bytes_.size()) {
      size_t n = std::min(len, bytes_.size() - pos_);
      std::memcpy(buf, bytes_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (!failure_) return failure_.error();
    return size_t{0};
  }
  support::Status write(std::string_view) override { return {}; }
  void closeWrite() override {}
  void close() override {}

 private:
  std::string bytes_;
  size_t pos_ = 0;
  support::Status failure_;
};

struct PrefaceCase {
  std::string bytes;
  support::Status failure;
  std::string logged;  // the log line's text after the prefix, or empty for none
};

class PrefaceFailures : public ::testing::TestWithParam<PrefaceCase> {};

TEST_P(PrefaceFailures, AreLoggedUnlessTheClientWentAway) {
  Router router;
  https::testing::StderrCapture capture;
  runTask([&] {
    FailingStream stream(GetParam().bytes, GetParam().failure);
    serveHttp2(stream, testing::testConnectionInfo(), router);
  });
  const std::string log = capture.finish();
  if (GetParam().logged.empty()) {
    EXPECT_EQ(log, "");
  } else {
    EXPECT_NE(log.find("http2: server: error reading preface from client 192.0.2.7:40000: " +
                       GetParam().logged + "\n"),
              std::string::npos)
        << log;
  }
}

using support::Error;
using support::ErrorCode;

INSTANTIATE_TEST_SUITE_P(
    Table, PrefaceFailures,
    ::testing::Values(
        PrefaceCase{"", {}, ""},        // ends at once
        PrefaceCase{"PRI * ", {}, ""},  // ends inside the preface
        PrefaceCase{"", Error("EOF", ErrorCode::kEndOfInput), ""},
        PrefaceCase{"PRI", Error("unexpected EOF", ErrorCode::kEndOfInput), ""},
        PrefaceCase{"", Error("use of closed network connection", ErrorCode::kClosed), ""},
        // The same texts without their codes are other failures.
        PrefaceCase{"", Error("EOF"), "EOF"},
        PrefaceCase{"", Error("use of closed network connection"), "use of closed network connection"},
        PrefaceCase{"", Error("read: connection reset by peer", ErrorCode::kOs),
                    "read: connection reset by peer"},
        PrefaceCase{"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                    {},
                    "bogus greeting \"GET / HTTP/1.1\\r\\nHost: x\\r\""}));  // the first 24 bytes

}  // namespace
}  // namespace https::http2
