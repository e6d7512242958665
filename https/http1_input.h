// The buffered reader of an HTTP/1.x connection: holds bytes read ahead of
// the parser, grows for long request heads, and can watch the connection in
// the background while a handler runs (to notice a client that hangs up).
#pragma once

#include <string>
#include <string_view>

#include "https/runtime.h"
#include "https/stream.h"
#include "support/result.h"

namespace https {

class Http1Input {
 public:
  explicit Http1Input(Stream& stream);
  ~Http1Input();
  Http1Input(const Http1Input&) = delete;
  Http1Input& operator=(const Http1Input&) = delete;

  // Bytes read and not yet consumed.
  std::string_view buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void consume(size_t n);

  // Reads more bytes into the buffer, growing it when full so that up to
  // `maxBuffered` bytes can be held. Returns the count added, 0 at the end of
  // the stream (or when the buffer may not grow further).
  support::Result<size_t> fill(size_t maxBuffered);

  // Reads body bytes: buffered ones first, else straight from the stream into
  // `dst` (no copy). Returns 0 at the end of the stream.
  support::Result<size_t> read(char* dst, size_t len);

  // Starts a background read into the free part of the buffer. When it ends
  // with the end of the stream or an error, `onHangUp` is called (on that
  // background task). Later fills first wait for the read to end.
  void startWatch(void (*onHangUp)(void*), void* context);

  // Ends a background read that is still waiting by closing the stream, and
  // waits for its task to finish. Used when the connection is being closed.
  void stopWatch();

  bool watching() const { return watchRunning_; }

  // After a long head: goes back to the normal buffer size when it can.
  void shrink();

 private:
  void awaitWatch();
  void makeRoom(size_t maxBuffered);

  Stream& stream_;
  std::string buf_;  // its size is the buffer's usable capacity
  size_t start_ = 0;
  size_t end_ = 0;

  // Outcome of the stream: end of stream or a failure, kept once seen.
  bool ended_ = false;
  support::Status failure_;

  bool watchRunning_ = false;
  Event watchDone_;
};

}  // namespace https
