/*
 * Presents asynchronous socket operations as plain blocking-style calls: each read or write
 * suspends the running task until Asio completes it, then turns the error code into a result. The
 * descriptor helpers below use ordinary blocking system calls instead and belong on a client
 * thread.
 */
#include "tests/testing/socket_stream.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include "https/runtime/runtime.h"
#include "https/runtime/runtime_asio.h"

namespace https::testing {

// The socket takes over `fd` and closes it, so the caller must not.
SocketStream::SocketStream(int fd) : socket_(currentContext(), boost::asio::local::stream_protocol(), fd) {}

support::Result<size_t> SocketStream::read(char* buf, size_t len) {
  boost::system::error_code ec;
  size_t n;
  {
    Suspension s;
    n = socket_.async_read_some(boost::asio::buffer(buf, len), s.yield()[ec]);
  }
  // The end of the stream is reported as 0 bytes, not as an error.
  if (ec == boost::asio::error::eof) return size_t{0};
  if (ec) return support::Error(ec.message());
  return n;
}

support::Status SocketStream::write(std::string_view data) {
  boost::system::error_code ec;
  {
    Suspension s;
    boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()), s.yield()[ec]);
  }
  // Failed writes count too.
  ++writeCalls;
  if (ec) return support::Error(ec.message());
  return {};
}

bool SocketStream::peerHungUp() {
  if (!socket_.is_open()) return true;
  // The zero timeout makes this a mere look that consumes no data. POLLHUP and POLLERR are
  // reported without being asked for.
  pollfd p{socket_.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void SocketStream::closeWrite() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::socket_base::shutdown_send, ec);
}

void SocketStream::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string readToEndFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void readAtLeastFd(int fd, std::string& out, size_t want) {
  char buf[65536];
  // Bytes already in `out` count towards `want`, and the last read may bring more than that.
  while (out.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace https::testing
