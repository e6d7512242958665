// The connections of one worker that wait for a quiet peer, so that their
// buffers go back only once the peer has stayed quiet for a moment: a busy
// keep-alive client sends its next request within a round trip and finds
// the buffers still there, while a connection that goes idle gives them back
// within one to two sweep periods. One sweep task per worker walks the list,
// and only while the list is not empty.
#pragma once

#include <chrono>

namespace https {

// How long a connection waits quietly before its buffers go back.
constexpr std::chrono::milliseconds kQuietLinger{20};

// A connection's place on its worker's list while it waits for its peer.
class QuietWait {
 public:
  // `release(context)` is called from the worker's sweep task once the wait
  // has lasted a sweep period; it is called at most once per wait.
  QuietWait(void (*release)(void*), void* context);
  ~QuietWait();
  QuietWait(const QuietWait&) = delete;
  QuietWait& operator=(const QuietWait&) = delete;

  // Enters the list of the calling task's worker; must be called from a task.
  void begin();
  // Leaves the list (nothing happens if the buffers already went back).
  void end();

 private:
  friend struct QuietList;
  void (*release_)(void*);
  void* context_;
  QuietWait* prev_ = nullptr;
  QuietWait* next_ = nullptr;
  unsigned round_ = 0;  // the sweep round in which the wait began
  bool listed_ = false;
};

}  // namespace https
