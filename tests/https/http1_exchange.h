// Test support: runs the real HTTP/1.x connection loop over one end of a
// Unix socket pair while a client thread talks to the other end, and
// captures the server's log lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <string>
#include <thread>

#include "https/http1/connection.h"
#include "https/runtime/runtime.h"
#include "https/runtime/runtime_asio.h"

namespace https::testing {

// A Stream over a connected local socket, driven by the task runtime.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : socket_(currentContext(), boost::asio::local::stream_protocol(), fd) {}

  support::Result<size_t> read(char* buf, size_t len) override {
    boost::system::error_code ec;
    size_t n;
    {
      Suspension s;
      n = socket_.async_read_some(boost::asio::buffer(buf, len), s.yield()[ec]);
    }
    if (ec == boost::asio::error::eof) return size_t{0};
    if (ec) return support::Error(ec.message());
    return n;
  }

  support::Status write(std::string_view data) override {
    boost::system::error_code ec;
    {
      Suspension s;
      boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()), s.yield()[ec]);
    }
    ++writeCalls;
    if (ec) return support::Error(ec.message());
    return {};
  }

  void closeWrite() override {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ec);
  }

  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  int writeCalls = 0;

 private:
  boost::asio::local::stream_protocol::socket socket_;
};

inline void writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

inline std::string readToEndFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads until `out` holds at least `want` bytes or the peer closed.
inline void readAtLeastFd(int fd, std::string& out, size_t want) {
  char buf[65536];
  while (out.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct ExchangeResult {
  std::string response;  // every byte the server sent, up to its close
  std::string log;       // what the server wrote to standard error
  int writeCalls = 0;    // stream writes the server made
};

// Captures standard error (where the logger writes) for one exchange.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    char path[] = "/tmp/http1_log_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(fd_, 2);
  }
  std::string finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::lseek(fd_, 0, SEEK_SET);
    std::string text = readToEndFd(fd_);
    ::close(fd_);
    return text;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// Serves one connection with `router`; `client` gets the client's socket and
// returns what it read. The default client sends `request`, closes its
// sending side and reads to the end.
inline ExchangeResult exchange(Router& router, std::function<std::string(int fd)> client) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  ExchangeResult result;
  StderrCapture capture;
  std::thread clientThread([&] {
    result.response = client(fds[1]);
    ::close(fds[1]);
  });
  runTask([&] {
    SocketStream stream(fds[0]);
    ConnectionInfo info;
    info.remoteAddr = "192.0.2.7:40000";
    serveHttp1(stream, info, router);
    result.writeCalls = stream.writeCalls;
    stream.close();
  });
  clientThread.join();
  result.log = capture.finish();
  return result;
}

// Writes on a thread of its own, so that a server that stops reading never
// keeps the client from reading the answer.
inline ExchangeResult exchange(Router& router, std::string request) {
  ::signal(SIGPIPE, SIG_IGN);
  return exchange(router, [request](int fd) {
    std::thread writer([&] {
      writeAllFd(fd, request);
      ::shutdown(fd, SHUT_WR);
    });
    std::string response = readToEndFd(fd);
    writer.join();
    return response;
  });
}

// Client that sends `request` but keeps its sending side open until the
// server has closed the connection (so no hang-up is seen early).
inline ExchangeResult exchangeKeepingOpen(Router& router, std::string request) {
  return exchange(router, [request](int fd) {
    writeAllFd(fd, request);
    return readToEndFd(fd);
  });
}

// Whether `text` has `pattern`'s shape: "9" stands for a digit, "A" for an
// upper-case and "a" for a lower-case letter; other bytes stand for themselves.
inline bool hasShape(std::string_view text, std::string_view pattern) {
  if (text.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = text[i];
    switch (pattern[i]) {
      case '9': if (c < '0' || c > '9') return false; break;
      case 'A': if (c < 'A' || c > 'Z') return false; break;
      case 'a': if (c < 'a' || c > 'z') return false; break;
      default: if (c != pattern[i]) return false;
    }
  }
  return true;
}

// Replaces the value of every "Date" field in the HTTP date form by "<date>".
inline std::string withoutDates(const std::string& response) {
  static constexpr std::string_view kField = "Date: Aaa, 99 Aaa 9999 99:99:99 GMT\r\n";
  std::string out;
  size_t i = 0;
  while (i < response.size()) {
    if (hasShape(std::string_view(response).substr(i), kField)) {
      out += "Date: <date>\r\n";
      i += kField.size();
    } else {
      out += response[i++];
    }
  }
  return out;
}

// Log lines without their date and time prefix.
inline std::string withoutLogTimes(const std::string& log) {
  static constexpr std::string_view kStamp = "9999/99/99 99:99:99 ";
  std::string out;
  size_t i = 0;
  bool lineStart = true;
  while (i < log.size()) {
    if (lineStart && hasShape(std::string_view(log).substr(i), kStamp)) i += kStamp.size();
    if (i >= log.size()) break;
    lineStart = log[i] == '\n';
    out += log[i++];
  }
  return out;
}

}  // namespace https::testing
