// A non-blocking socket registered once with the event loop of its worker,
// whose readiness this class tracks itself: a read that found the socket
// drained makes the next read wait for the event loop's report instead of
// trying again, and waiting costs no change of the registration. Used from
// the tasks of one worker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "https/runtime/runtime.h"

namespace https {

// How many receives on the calling thread have brought bytes from a client
// socket. Every request a thread serves arrived through one of them, so
// whatever the thread looked at while this count stood still it looked at
// after every request it has received so far.
uint64_t bytesReceivedCountOnThisThread();

class TaskSocket {
 public:
  // Takes `fd` (already non-blocking) and registers it with the worker of
  // the calling task. With `closesFd` false, close() only deregisters (for
  // a listening socket that every worker watches).
  explicit TaskSocket(int fd, bool closesFd = true);
  ~TaskSocket();
  TaskSocket(const TaskSocket&) = delete;
  TaskSocket& operator=(const TaskSocket&) = delete;

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

  // One recv without suspending: bytes, 0 at the end of the stream, or -1
  // with errno (EAGAIN when the socket is known or found to be drained).
  ssize_t tryReceive(char* buf, size_t len);

  // One send without suspending, as ::send (MSG_NOSIGNAL).
  ssize_t trySend(const char* data, size_t len);

  // Whether a read may find bytes (false only after the socket was drained
  // and before the event loop reported it readable again).
  bool mayBeReadable() const { return readable_; }
  // Notes that the last receive or accept found nothing more.
  void noteDrained() { readable_ = false; }

  // Suspend the calling task until the socket may be read (or written), or
  // until it is closed. A task woken to read runs ahead of the other ready
  // tasks of its group.
  void waitReadable();
  void waitWritable();

  // Calls onReadable(context) once, from the event loop and outside any
  // task, when the socket may be read (or soon, whatever the socket, when
  // `soon`); replaces an earlier request. Never calls it from inside.
  void notifyWhenReadable(void (*onReadable)(void*), void* context, bool soon = false);
  void cancelNotify();

  // Deregisters and closes the descriptor; waiting tasks resume.
  void close();

  struct Readiness;  // the reactor operation that reports readiness

 private:
  friend struct Readiness;
  void reportReady(bool forWrite);
  void postNotify();
  void runNotify(unsigned generation);

  int fd_;
  bool closesFd_;
  void* reactorData_ = nullptr;  // the event loop's record of this descriptor
  void* context_;                // the worker's event loop
  Readiness* readOp_ = nullptr;
  Readiness* writeOp_ = nullptr;
  bool readable_ = true;  // unknown counts as readable
  bool writable_ = true;
  Event readReady_;
  Event writeReady_;
  void (*onReadable_)(void*) = nullptr;
  void* notifyContext_ = nullptr;
  unsigned notifyGeneration_ = 0;
};

}  // namespace https
