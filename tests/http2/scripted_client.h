// A raw HTTP/2 client for connection tests: the server side runs serveHttp2
// over one end of a socket pair in a task, the test's script drives the
// other end from a thread of its own with frames built by the library's
// writers, and reads the server's frames back as short event texts.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http2/frame_events.h"
#include "https/http2/connection.h"
#include "https/http2/frame.h"
#include "https/http2/hpack.h"
#include "https/runtime/runtime.h"
#include "tests/testing/http1_exchange.h"
#include "tests/testing/socket_stream.h"

namespace https::http2::testing {

inline std::vector<HeaderField> requestFields(std::string_view method, std::string_view path,
                                              std::vector<HeaderField> extra = {}) {
  std::vector<HeaderField> f = {
      {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "x"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

class Client {
 public:
  explicit Client(int fd) : fd_(fd) {
    // Guards a test against a server that never answers: a read that waits
    // this long counts as a hang, and the script goes on to its assertions.
    timeval guard{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }

  void send(const std::string& bytes) { https::testing::writeAllFd(fd_, bytes); }

  // The preface, an empty SETTINGS and the acknowledgement of the server's.
  static std::string opening() {
    std::string out(kClientPreface);
    appendSettings(out, {});
    appendSettingsAck(out);
    return out;
  }

  std::string headers(uint32_t stream, const std::vector<HeaderField>& fields, bool endStream) {
    std::string block, out;
    encoder_.encode(fields.data(), fields.size(), block);
    appendHeaderBlock(out, stream, block, endStream);
    return out;
  }

  // The next frame as an event text ("headers 1 200 end", "data 1 hello",
  // "rst 1 INTERNAL_ERROR", "goaway NO_ERROR", "window 0 5", "settings",
  // "settings ack", "ping ack"); empty once the server has closed the
  // connection (or the hang guard ran out: see hung()).
  std::string next() {
    if (!fill(kFrameHeaderSize)) return {};
    FrameHeader h = parseFrameHeader(buf_.data());
    if (!fill(kFrameHeaderSize + h.length)) return {};
    std::string payload = buf_.substr(kFrameHeaderSize, h.length);
    buf_.erase(0, kFrameHeaderSize + h.length);
    return describeFrame(h, payload, decoder_, withFields);
  }

  // Events up to and including the first that starts with `prefix`, or up to
  // the close.
  std::vector<std::string> until(std::string_view prefix) {
    std::vector<std::string> seen;
    for (std::string e = next(); !e.empty(); e = next()) {
      seen.push_back(e);
      if (e.starts_with(prefix)) break;
    }
    return seen;
  }
  std::vector<std::string> untilClosed() { return until("\n"); }

  // Whether a read ran into the hang guard instead of the server's answer or close.
  bool hung() const { return hung_; }

  // Whether HEADERS events carry their fields after ":status" (see describeFrame).
  bool withFields = false;

 private:
  bool fill(size_t want) {
    char buf[65536];
    while (buf_.size() < want) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) hung_ = true;
      if (n <= 0) return false;
      buf_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int fd_;
  std::string buf_;
  bool hung_ = false;
  HpackEncoder encoder_;
  HpackDecoder decoder_;
};

inline ConnectionInfo testConnectionInfo() {
  ConnectionInfo info;
  info.remoteAddr = "192.0.2.7:40000";
  info.tls.version = 0x0303;
  info.tls.cipherSuite = 0xC02F;
  return info;
}

// Serves one connection with `router` while `script` plays the client;
// returns the log lines written meanwhile. The client's end is closed when
// the script returns.
inline std::string serveScripted(Router& router, const std::function<void(Client&)>& script) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  https::testing::StderrCapture capture;
  std::thread clientThread([&] {
    Client c(fds[1]);
    script(c);
    ::close(fds[1]);
  });
  runTask([&] {
    https::testing::SocketStream stream(fds[0]);
    ConnectionInfo info = testConnectionInfo();
    serveHttp2(stream, info, router);
    stream.close();
  });
  clientThread.join();
  return capture.finish();
}

// The HEADERS, DATA and RST_STREAM events of stream `id`.
inline std::vector<std::string> ofStream(const std::vector<std::string>& events, uint32_t id) {
  std::vector<std::string> out;
  const std::string tag = " " + std::to_string(id) + " ";
  for (const std::string& e : events) {
    const size_t space = e.find(' ');
    if (e.starts_with("window") || space == std::string::npos) continue;
    if (e.compare(space, tag.size(), tag) == 0) out.push_back(e);
  }
  return out;
}

}  // namespace https::http2::testing
