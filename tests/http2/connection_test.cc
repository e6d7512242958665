// The HTTP/2 connection over a socket pair, with handlers of the test's own:
// a panicking handler resets only its stream and writes one log line, and
// "Expect: 100-continue" sends ":status" 100 only when the handler reads.
#include "https/http2/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "https/http2/frame.h"
#include "https/http2/hpack.h"
#include "https/runtime/runtime.h"
#include "tests/testing/http1_exchange.h"
#include "tests/testing/socket_stream.h"

namespace https::http2 {
namespace {

using testing::readAtLeastFd;
using testing::writeAllFd;

struct Collect final : FieldSink {
  std::vector<std::pair<std::string, std::string>> fields;
  void onField(std::string_view n, std::string_view v) override { fields.emplace_back(n, v); }
};

// The client side: frames written with the library's writers, read one by one.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}

  void send(const std::string& bytes) { writeAllFd(fd_, bytes); }

  std::string headers(uint32_t stream, std::vector<HeaderField> fields, bool endStream) {
    std::string block, out;
    encoder_.encode(fields.data(), fields.size(), block);
    appendHeaderBlock(out, stream, block, endStream);
    return out;
  }

  // The next frame; false when the server has closed the connection.
  bool next(FrameHeader& header, std::string& payload, Collect& fields) {
    readAtLeastFd(fd_, buf_, kFrameHeaderSize);
    if (buf_.size() < kFrameHeaderSize) return false;
    header = parseFrameHeader(buf_.data());
    readAtLeastFd(fd_, buf_, kFrameHeaderSize + header.length);
    if (buf_.size() < kFrameHeaderSize + header.length) return false;
    payload = buf_.substr(kFrameHeaderSize, header.length);
    buf_.erase(0, kFrameHeaderSize + header.length);
    fields.fields.clear();
    if (header.type == static_cast<uint8_t>(FrameType::headers)) decoder_.decode(payload, true, fields);
    return true;
  }

 private:
  int fd_;
  std::string buf_;
  HpackEncoder encoder_;
  HpackDecoder decoder_;
};

std::string readAll(Body& body) {
  std::string out;
  char buf[100];
  for (;;) {
    support::Result<size_t> n = body.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Http2Connection, PanicResetsOnlyItsStreamAndContinueWaitsForTheFirstRead) {
  Router router;
  router.handle("/panic", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  router.handle("/echo", [](ResponseWriter& w, Request& r) {
    std::string body = readAll(*r.body);
    (void)w.write(body);
  });

  std::vector<std::string> events;
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  testing::StderrCapture capture;
  std::thread clientThread([&] {
    Client c(fds[1]);
    std::string first(kClientPreface);
    appendSettings(first, {});
    appendSettingsAck(first);
    first += c.headers(
        1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/panic"}, {":authority", "x"}}, true);
    first += c.headers(3,
                       {{":method", "POST"},
                        {":scheme", "https"},
                        {":path", "/echo"},
                        {":authority", "x"},
                        {"expect", "100-continue"},
                        {"content-length", "5"}},
                       false);
    c.send(first);
    FrameHeader h;
    std::string payload;
    Collect fields;
    while (c.next(h, payload, fields)) {
      if (h.type == static_cast<uint8_t>(FrameType::rstStream)) {
        events.push_back("rst " + std::to_string(h.streamId) + " " +
                         errorCodeName(static_cast<uint32_t>(static_cast<unsigned char>(payload[3]))));
      } else if (h.type == static_cast<uint8_t>(FrameType::headers)) {
        events.push_back("headers " + std::to_string(h.streamId) + " " + fields.fields.at(0).second +
                         (h.has(flags::kEndStream) ? " end" : ""));
        if (fields.fields.at(0).second == "100") {
          std::string data;
          appendData(data, 3, "hello", true);
          c.send(data);
        }
      } else if (h.type == static_cast<uint8_t>(FrameType::data) && h.length > 0) {
        events.push_back("data " + std::to_string(h.streamId) + " " + payload +
                         (h.has(flags::kEndStream) ? " end" : ""));
        std::string bye;
        appendGoAway(bye, 0, ErrorCode::noError, {});
        c.send(bye);
      } else if (h.type == static_cast<uint8_t>(FrameType::goAway)) {
        events.push_back("goaway " +
                         errorCodeName(static_cast<uint32_t>(static_cast<unsigned char>(payload[7]))));
      }
    }
    ::close(fds[1]);
  });
  runTask([&] {
    testing::SocketStream stream(fds[0]);
    ConnectionInfo info;
    info.remoteAddr = "192.0.2.7:40000";
    info.tls.version = 0x0303;
    info.tls.cipherSuite = 0xC02F;
    serveHttp2(stream, info, router);
    stream.close();
  });
  clientThread.join();
  std::string log = capture.finish();

  // The two streams' handlers run side by side: only each stream's own order is fixed.
  std::vector<std::string> stream1, stream3;
  for (const std::string& e : events) (e.find(" 1 ") != std::string::npos ? stream1 : stream3).push_back(e);
  EXPECT_EQ(stream1, (std::vector<std::string>{"rst 1 INTERNAL_ERROR"}));
  EXPECT_EQ(stream3, (std::vector<std::string>{"headers 3 100", "headers 3 200", "data 3 hello end",
                                               "goaway NO_ERROR"}));
  EXPECT_NE(log.find("http2: panic serving 192.0.2.7:40000: boom\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace https::http2
