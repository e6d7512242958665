// The buffered reader of an HTTP/1.x connection: holds bytes read ahead of
// the parser, grows for long request heads (beyond the first 64 KiB only
// with bytes of the process-wide head budget), and can watch the connection
// in the background while a handler runs (to notice a client that hangs up).
// Between requests its buffer goes back to the worker's pool.
#pragma once

#include <string>
#include <string_view>

#include "https/runtime/runtime.h"
#include "https/runtime/shared_byte_budget.h"
#include "https/runtime/stream.h"
#include "support/result.h"

namespace https::http1 {

class Input {
 public:
  explicit Input(Stream& stream);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Bytes read and not yet consumed.
  std::string_view buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void consume(size_t n);

  // Reads more bytes into the buffer, growing it when full so that up to
  // `maxBuffered` bytes can be held. Returns the count added, 0 at the end of
  // the stream (or when the buffer may not grow further). Growth past the
  // free head bytes (only a request head asks for so much) waits for the
  // head budget; that wait fails at once when the client leaves, and while
  // such a fill waits for its client, the budget may take its bytes back
  // from it by closing the stream.
  support::Result<size_t> fill(size_t maxBuffered);

  // Reads body bytes: buffered ones first, else straight from the stream into
  // `dst` when that is large (no copy). Returns 0 at the end of the stream.
  support::Result<size_t> read(char* dst, size_t len);

  // Starts watching for a hang-up: when the stream ends or fails before the
  // next read, `onHangUp` is called (from the event loop). A stream that
  // watches on its own does so without a task; otherwise a background task
  // reads the next few bytes, kept for the next request, and later reads
  // first wait for it.
  void startWatch(void (*onHangUp)(void*), void* context);
  // Whether a background read task is still waiting (stopping it closes the
  // stream).
  bool watching() const { return watchRunning_; }

  // Ends the watch: the stream's own at once; a background read that is
  // still waiting by closing the stream, then waiting for its task to
  // finish. Used when the connection closes.
  void stopWatch();

  // Between requests, when nothing is buffered and no background read runs:
  // parks the stream until the client sends again (see
  // Stream::parkUntilInput); false when the caller should read at once.
  bool parkUntilInput(void (*resume)(void*), void* context);

  // Between requests: gives the buffer back to the pool when it holds
  // nothing (a long head's big buffer is freed).
  void releaseIfEmpty();

 private:
  void awaitWatch();
  void watchLoop();
  void ensureBuffer();
  bool makeRoom(size_t maxBuffered);
  bool takeHeadBytes(size_t newSize);
  static bool clientGone(void* self);
  static void onHeadBytesReclaimed(void* self);
  void appendBytes(const char* data, size_t n);

  // What the background read takes at most; a small request fits whole.
  static constexpr size_t kPeekSize = 512;

  Stream& stream_;
  std::string buf_;  // its size is the usable capacity; empty when released
  size_t start_ = 0;
  size_t end_ = 0;
  SharedByteBudget::Share headBytes_;  // of the process-wide head budget

  // Outcome of the stream: end of stream or a failure, kept once seen.
  bool ended_ = false;
  support::Status failure_;

  // One task per connection does the background reads, started with the
  // first one and woken for each later one.
  bool streamWatching_ = false;  // the stream watches on its own
  bool watchRunning_ = false;
  bool watcherStarted_ = false;
  bool watcherStopping_ = false;
  void (*onHangUp_)(void*) = nullptr;
  void* hangUpContext_ = nullptr;
  Event watchWanted_;
  Event watchDone_;
  Event watcherExited_;
};

}  // namespace https::http1
