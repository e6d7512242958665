// The HTTP/2 connection over a socket pair, with handlers of the test's own:
// a panicking handler resets only its stream and writes one log line, and
// "Expect: 100-continue" sends ":status" 100 only when the handler reads.
#include "https/http2/connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "https/http2/frame.h"
#include "https/http2/hpack.h"
#include "https/runtime/cooperative_yield.h"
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

  // Only builds the bytes; the caller sends them. The encoder's table can change with each block,
  // so blocks must go out once each and in the order they were built, or the peer's decoder falls
  // out of step.
  std::string headers(uint32_t stream, std::vector<HeaderField> fields, bool endStream) {
    std::string block, out;
    encoder_.encode(fields.data(), fields.size(), block);
    appendHeaderBlock(out, stream, block, endStream);
    return out;
  }

  // The next frame; false when the server has closed the connection.
  bool next(FrameHeader& header, std::string& payload, Collect& fields) {
    // The count is the total wanted in buf_, not a number of new bytes; whatever arrives beyond
    // this frame stays there for the next call.
    readAtLeastFd(fd_, buf_, kFrameHeaderSize);
    if (buf_.size() < kFrameHeaderSize) return false;
    header = parseFrameHeader(buf_.data());
    readAtLeastFd(fd_, buf_, kFrameHeaderSize + header.length);
    if (buf_.size() < kFrameHeaderSize + header.length) return false;
    payload = buf_.substr(kFrameHeaderSize, header.length);
    buf_.erase(0, kFrameHeaderSize + header.length);
    fields.fields.clear();
    // Header blocks have to pass through decoder_ even if the caller ignores the fields, because
    // later blocks may refer to table entries they add.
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
    // A failed read ends the loop just like the end of the body, so the caller gets what came
    // before it.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Serves one HTTP/2 connection (TLS already settled) over `fd` on a worker.
void serveOneConnection(int fd, Router& router) {
  runTask([&] {
    testing::SocketStream stream(fd);
    ConnectionInfo info;
    info.remoteAddr = "192.0.2.7:40000";
    info.tls.version = 0x0303;
    info.tls.cipherSuite = 0xC02F;
    serveHttp2(stream, info, router);
    stream.close();
  });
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
  serveOneConnection(fds[0], router);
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

// The loop writes a batch's output itself. When the client does not read
// and the socket is full, the write waits on a task of its own while the
// loop goes on: a request sent meanwhile is still served.
TEST(Http2Connection, AFullSocketDoesNotHoldUpTheLoop) {
  std::atomic<bool> secondServed{false};
  Router router;
  const std::string big(4 << 20, 'b');
  router.handle("/big", [&](ResponseWriter& w, Request&) { (void)w.write(big); });
  router.handle("/second", [&](ResponseWriter& w, Request&) {
    secondServed = true;
    (void)w.write("second");
  });

  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  bool servedBeforeReading = false;
  std::map<uint32_t, size_t> bodyBytes;
  std::thread clientThread([&] {
    Client c(fds[1]);
    std::string first(kClientPreface);
    // Windows large enough for the whole body, so that only the socket holds it back.
    appendSettings(first, {{static_cast<uint16_t>(SettingId::initialWindowSize), 16 << 20}});
    appendSettingsAck(first);
    appendWindowUpdate(first, 0, 16 << 20);
    first += c.headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/big"}, {":authority", "x"}},
                       true);
    c.send(first);
    // The server fills the socket with the big answer; nothing is read yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.send(c.headers(3, {{":method", "GET"}, {":scheme", "https"}, {":path", "/second"}, {":authority", "x"}},
                     true));
    for (int i = 0; i < 500 && !secondServed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    servedBeforeReading = secondServed;
    FrameHeader h;
    std::string payload;
    Collect fields;
    int ended = 0;
    while (ended < 2 && c.next(h, payload, fields)) {
      if (h.type != static_cast<uint8_t>(FrameType::data)) continue;
      bodyBytes[h.streamId] += payload.size();
      if (h.has(flags::kEndStream)) ++ended;
    }
    std::string bye;
    appendGoAway(bye, 0, ErrorCode::noError, {});
    c.send(bye);
    while (c.next(h, payload, fields)) {}
    ::close(fds[1]);
  });
  serveOneConnection(fds[0], router);
  clientThread.join();
  EXPECT_TRUE(servedBeforeReading);
  EXPECT_EQ(bodyBytes[1], big.size());
  EXPECT_EQ(bodyBytes[3], 6u);
}

// Handlers run on the serve loop's task until they must wait. One that waits
// for its body must not hold up the streams after it, however many wait at
// once, and is released when the client resets its stream or leaves.
struct WaitingCase {
  const char* name;
  int waiting;  // POST streams whose handler waits for a body sent only later
  // What the client does once the other streams are answered.
  enum class Then { sendBodies, resetThem, hangUp } then;
};

class WaitingHandlers : public ::testing::TestWithParam<WaitingCase> {};

TEST_P(WaitingHandlers, DoNotHoldUpOtherStreams) {
  const WaitingCase& tc = GetParam();
  std::vector<std::string> handlerResults;  // written by the handlers, on the worker
  Router router;
  router.handle("/wait", [&](ResponseWriter& w, Request& r) {
    char buf[16];
    support::Result<size_t> n = r.body->read(buf, sizeof buf);
    handlerResults.push_back(n ? "read " + std::string(buf, *n) : "read failed");
    if (n) (void)w.write(std::string_view(buf, *n));
  });
  router.handle("/quick", [](ResponseWriter& w, Request&) { (void)w.write("quick"); });
  // Gives the worker away in the middle, as long loops over client input do.
  router.handle("/yield", [](ResponseWriter& w, Request&) {
    (void)w.write("yi");
    yieldTask();
    (void)w.write("eld");
  });

  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A server that holds the other streams up never answers them: the client gives up.
  timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::vector<std::string> events;
  std::thread clientThread([&] {
    Client c(fds[1]);
    std::string first(kClientPreface);
    appendSettings(first, {});
    appendSettingsAck(first);
    std::vector<uint32_t> waitingIds;
    uint32_t id = 1;
    for (int i = 0; i < tc.waiting; ++i, id += 2) {
      first += c.headers(id,
                         {{":method", "POST"},
                          {":scheme", "https"},
                          {":path", "/wait"},
                          {":authority", "x"},
                          {"content-length", "5"}},
                         false);
      waitingIds.push_back(id);
    }
    for (const char* path : {"/quick", "/yield"}) {
      first += c.headers(id, {{":method", "GET"}, {":scheme", "https"}, {":path", path}, {":authority", "x"}},
                         true);
      id += 2;
    }
    c.send(first);
    int ended = 0;
    const int others = 2;
    FrameHeader h;
    std::string payload;
    Collect fields;
    std::map<uint32_t, std::string> bodies;
    while (c.next(h, payload, fields)) {
      if (h.type == static_cast<uint8_t>(FrameType::rstStream))
        events.push_back("rst " + std::to_string(h.streamId));
      if (h.type != static_cast<uint8_t>(FrameType::data)) continue;
      bodies[h.streamId] += payload;
      if (!h.has(flags::kEndStream)) continue;
      events.push_back(std::to_string(h.streamId) + " " + bodies[h.streamId]);
      if (++ended == others) {
        // Only now do the waiting streams get their bodies, or resets.
        if (tc.then == WaitingCase::Then::hangUp) break;
        std::string rest;
        for (uint32_t w : waitingIds) {
          if (tc.then == WaitingCase::Then::sendBodies) appendData(rest, w, "hello", true);
          if (tc.then == WaitingCase::Then::resetThem) appendRstStream(rest, w, ErrorCode::cancel);
        }
        if (tc.then == WaitingCase::Then::resetThem) appendGoAway(rest, 0, ErrorCode::noError, {});
        c.send(rest);
      } else if (ended == others + tc.waiting) {
        std::string bye;
        appendGoAway(bye, 0, ErrorCode::noError, {});
        c.send(bye);
      }
    }
    ::close(fds[1]);
  });
  std::future<void> served = std::async(std::launch::async, [&] { serveOneConnection(fds[0], router); });
  clientThread.join();
  if (served.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the connection never ended: a waiting handler holds it";
    std::abort();  // its task still uses this test's frame
  }

  const uint32_t quick = static_cast<uint32_t>(2 * tc.waiting + 1);
  std::vector<std::string> want = {std::to_string(quick) + " quick", std::to_string(quick + 2) + " yield"};
  std::vector<std::string> wantHandlers;
  const bool bodiesSent = tc.then == WaitingCase::Then::sendBodies;
  for (int i = 0; i < tc.waiting; ++i) {
    if (bodiesSent) want.push_back(std::to_string(2 * i + 1) + " hello");
    wantHandlers.push_back(bodiesSent ? "read hello" : "read failed");
  }
  // The quick answers come first whatever the order within each group.
  ASSERT_GE(events.size(), 2u);
  std::sort(events.begin(), events.begin() + 2);
  std::sort(events.begin() + 2, events.end());
  EXPECT_EQ(events, want);
  EXPECT_EQ(handlerResults, wantHandlers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitingHandlers,
    ::testing::Values(WaitingCase{"OneWaits", 1, WaitingCase::Then::sendBodies},
                      WaitingCase{"ThreeWait", 3, WaitingCase::Then::sendBodies},
                      WaitingCase{"OneWaitsAndIsReset", 1, WaitingCase::Then::resetThem},
                      WaitingCase{"ThreeWaitAndAreReset", 3, WaitingCase::Then::resetThem},
                      WaitingCase{"OneWaitsClientLeaves", 1, WaitingCase::Then::hangUp},
                      WaitingCase{"ThreeWaitClientLeaves", 3, WaitingCase::Then::hangUp}),
    [](const ::testing::TestParamInfo<WaitingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace https::http2
