// The buffered writer of an HTTP/1.x connection: collects the status line,
// header block and body pieces of responses and sends them in as few stream
// writes as possible (a small response leaves in one write).
#pragma once

#include <string>
#include <string_view>

#include "https/runtime/stream.h"
#include "support/result.h"

namespace https::http1 {

class Output {
 public:
  explicit Output(Stream& stream);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The pending bytes, for appending to directly; call flushIfFull() after.
  std::string& pending() {
    if (pending_.empty() && pending_.capacity() < kMinCapacity) acquire();
    return pending_;
  }

  // Between requests: gives the buffer back to the pool when nothing waits.
  void releaseIfEmpty();

  // Appends `data`; large data is sent without being copied.
  support::Status append(std::string_view data);

  // Sends the pending bytes once they reach the buffer size.
  support::Status flushIfFull();

  // Sends everything pending.
  support::Status flush();

  // Drops what is pending (the connection is being abandoned).
  void discardPending() { pending_.clear(); }

  // The first failure of the stream; every later call returns it again.
  bool failed() const { return !status_.ok(); }
  const support::Status& status() const { return status_; }

  // Sends `data` past the buffer at once (after what is pending).
  support::Status writeNow(std::string_view data);

  Stream& stream() { return stream_; }

 private:
  static constexpr size_t kMinCapacity = 4096;
  void acquire();

  Stream& stream_;
  std::string pending_;
  support::Status status_;
};

}  // namespace https::http1
