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

  // Watches for the peer's hang-up while no read is in progress, without a
  // task: onHangUp(context) is called from the event loop, outside any task,
  // if the stream ends or fails before the next read. Bytes that arrive
  // meanwhile are kept for the next read, which also ends the watch.
  // Returns false when this stream cannot watch on its own (the caller then
  // reads ahead from a task of its own).
  virtual bool watchHangUp(void (*onHangUp)(void*), void* context) {
    (void)onHangUp;
    (void)context;
    return false;
  }
  // Ends a watch without calling onHangUp.
  virtual void stopWatchingHangUp() {}

  // Whether the peer has closed or reset the connection, looked at without
  // reading (bytes it sent before may still wait unread), so that a task
  // that holds back its reads can tell that its client has left. Streams
  // that cannot tell say false.
  virtual bool peerHungUp() { return false; }

  // Suspends until a read may return without waiting for the peer (bytes
  // have arrived, the stream ended or failed), so that a caller can wait
  // for an idle peer without holding a read buffer. Streams that cannot
  // tell return at once.
  virtual void awaitInput() {}

  // awaitInput() without a task: returns false when a read may return at
  // once or when this stream cannot tell (the caller goes on at once);
  // otherwise returns true and calls resume(context) once, from the event
  // loop and outside any task, when a read may return without waiting. The
  // calling task may end meanwhile. Closing the stream calls resume too,
  // from the closing call (a read then fails at once); resume must only
  // start the work that reads, not read itself. With `idle` (nothing in flight either way
  // while it waits), the stream gives back its buffers as awaitInput() does.
  virtual bool parkUntilInput(void (*resume)(void*), void* context, bool idle) {
    (void)resume;
    (void)context;
    (void)idle;
    return false;
  }

  // The connection is idle (nothing in flight either way): gives back the
  // memory held for traffic, such as record buffers; the next read or write
  // takes it again. A stream that waits in awaitInput() does this by itself
  // once the peer has stayed quiet for a moment.
  virtual void releaseBuffers() {}
};

}  // namespace https
