// A Stream over one end of a connected local socket, for tests that run the
// real connection code without TLS, and blocking helpers for the client end.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <string>
#include <string_view>

#include "https/runtime/stream.h"

namespace https::testing {

// Driven by the task runtime: construct and use it inside a task.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd);

  support::Result<size_t> read(char* buf, size_t len) override;
  support::Status write(std::string_view data) override;
  void closeWrite() override;
  void close() override;
  bool peerHungUp() override;

  int writeCalls = 0;  // write() calls so far

 private:
  boost::asio::local::stream_protocol::socket socket_;
};

// Writes all of `data` to `fd`, or stops at the first failure.
void writeAllFd(int fd, std::string_view data);

// Everything `fd` gives until the end of the stream or an error.
std::string readToEndFd(int fd);

// Reads until `out` holds at least `want` bytes or the peer closed.
void readAtLeastFd(int fd, std::string& out, size_t want);

}  // namespace https::testing
