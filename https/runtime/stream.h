// A connected byte stream (a TLS connection after its handshake), used by the
// HTTP connection code from inside a task. Calls suspend the calling task, not
// the worker thread. One read and one write may be in progress at the same
// time from two tasks of the connection's worker.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/result.h"

namespace https {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte; returns 0 at the end of the stream.
  virtual support::Result<size_t> read(char* buf, size_t len) = 0;

  // Writes all of `data` (one system call where it fits) or fails.
  virtual support::Status write(std::string_view data) = 0;

  // Sends the closing alert and shuts down the sending side; reads still work.
  virtual void closeWrite() = 0;

  // Closes the connection; pending reads and writes fail.
  virtual void close() = 0;
};

}  // namespace https
