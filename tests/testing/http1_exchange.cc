/*
 * Puts the server side of a connection in a runtime task and the client on a thread, and joins
 * their results. The overloads that take a request wrap it in a client function and go through the
 * first `exchange`. Standard error is diverted before either side starts and restored after both
 * are over.
 */
#include "tests/testing/http1_exchange.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "https/http1/connection.h"
#include "https/runtime/runtime.h"

namespace https::testing {

StderrCapture::StderrCapture() {
  // Text buffered earlier must reach the old standard error, not the capture file.
  std::fflush(stderr);
  saved_ = ::dup(2);
  char path[] = "/tmp/http1_log_XXXXXX";
  fd_ = ::mkstemp(path);
  ::unlink(path);
  ::dup2(fd_, 2);
}

// Call it once, as it closes both descriptors.
std::string StderrCapture::finish() {
  ::dup2(saved_, 2);
  ::close(saved_);
  ::lseek(fd_, 0, SEEK_SET);
  std::string text = readToEndFd(fd_);
  ::close(fd_);
  return text;
}

ExchangeResult exchange(Router& router, std::function<std::string(int fd)> client) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  ExchangeResult result;
  StderrCapture capture;
  // Both sides write to `result`, but to different members, and it is read after the join.
  std::thread clientThread([&] {
    result.response = client(fds[1]);
    ::close(fds[1]);
  });
  runTask([&] {
    SocketStream stream(fds[0]);
    ConnectionInfo info;
    info.remoteAddr = "192.0.2.7:40000";
    http1::serveHttp1(stream, info, router);
    result.writeCalls = stream.writeCalls;
    // Closing ends the client's read; otherwise the join below could wait forever.
    stream.close();
  });
  clientThread.join();
  result.log = capture.finish();
  return result;
}

ExchangeResult exchange(Router& router, std::string request) {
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

ExchangeResult exchangeKeepingOpen(Router& router, std::string request) {
  return exchange(router, [request](int fd) {
    writeAllFd(fd, request);
    return readToEndFd(fd);
  });
}

}  // namespace https::testing
