// The body of an HTTP/2 request: the DATA of its stream, buffered by the
// serve loop (at most the 65535 bytes the receive window lets the client
// send) and read by the handler task, whose reads give the window back.
#pragma once

#include <cstddef>
#include <string>

#include "https/http/request.h"
#include "https/runtime/runtime.h"
#include "support/result.h"

namespace https::http2 {

class StreamPort;
struct StreamRecord;

class RequestBody final : public Body {
 public:
  RequestBody(StreamPort& port, StreamRecord& stream) : port_(port), stream_(stream) {}
  ~RequestBody() override;

  // Handler side.
  support::Result<size_t> read(char* buf, size_t len) override;
  void close() override;

  // Serve loop side. append() returns false when the handler closed the body
  // (the bytes are dropped).
  bool append(std::string_view data);
  void end();                              // the client ended the stream
  void fail(const support::Error& error);  // later reads return `error`
  // Drops what the handler has not read (the stream is gone); returns its size.
  size_t discard();
  size_t unread() const { return buffer_.size() - readPos_; }
  bool ended() const { return ended_; }
  void expectContinue() { needsContinue_ = true; }
  // The client waits for "100 Continue" before it sends, and the handler has not read.
  bool awaitsContinue() const { return needsContinue_; }

 private:
  void wake();

  StreamPort& port_;
  StreamRecord& stream_;
  std::string buffer_;
  size_t readPos_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  bool needsContinue_ = false;
  // Ok until the stream fails; later reads return the failure.
  support::Status outcome_;
  Event readable_;
};

}  // namespace https::http2
