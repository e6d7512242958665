// The I/O shell of one HTTP/2 connection around its Session: the security
// check, the client preface, a reader task that fills the input buffer, the
// serve loop that feeds the session with bytes and handler events and runs
// its requests, a writer task that sends the session's output, and one task
// per running handler.
//
// Concurrency: everything here runs on the connection's worker, so the
// session needs no lock. The serve loop and the handler tasks both call the
// session, the handlers for their writes (the framing of a response is done
// on the handler's task, with no round trip through the serve loop) and for
// their end; no task suspends inside a session call. A handler's body reads
// and "100 Continue" reach the session through the queues below, which are
// taken, in order, before the handler's next direct call and by the serve
// loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "https/http/router.h"
#include "https/http2/frame.h"
#include "https/http2/session.h"
#include "https/http2/stream_port.h"
#include "https/http2/stream_record.h"
#include "https/runtime/connection_info.h"
#include "https/runtime/runtime.h"
#include "https/runtime/shared_byte_budget.h"
#include "https/runtime/stream.h"

namespace https::http2 {

constexpr std::chrono::seconds kPrefaceTimeout(10);
constexpr std::chrono::seconds kFirstFrameTimeout(2);
constexpr std::chrono::milliseconds kGoAwayLinger(50);
// How long a connection with nothing to do keeps its output buffers and
// encoder table before giving them back.
constexpr std::chrono::milliseconds kIdleBufferLinger(20);
// Input a connection buffers for free: two frames of the default maximum
// size. A larger frame grows the buffer only as its bytes arrive, with
// bytes of the process-wide budget of unfinished input.
constexpr size_t kFreeFrameInputBytes = 2 * (kFrameHeaderSize + kDefaultMaxFrameSize);

class ServerConnection final : public StreamPort, private SessionOwner {
 public:
  ServerConnection(Stream& stream, const ConnectionInfo& info, Router& router);
  ~ServerConnection() override;

  void serve();

  // StreamPort, called from handler tasks.
  support::Status writeHeaders(StreamRecord& stream, const HeaderField* fields, size_t count,
                               std::string_view body, bool endStream) override;
  support::Status writeData(StreamRecord& stream, std::string_view data, bool endStream) override;
  void bodyConsumed(StreamRecord& stream, size_t n) override;
  void continueBeforeBody(StreamRecord& stream) override;

 private:
  // SessionOwner.
  void startHandler(StreamRecord& stream) override;
  void wakeWriter(StreamRecord& stream) override;

  using Clock = std::chrono::steady_clock;

  // Lifecycle (server_connection.cc).
  bool passesSecurityCheck();
  bool awaitPreface();
  void serveLoop();
  void shutDown();
  void wakeLoop() {
    if (!wake_.isSet()) wake_.set();
  }
  void readerLoop();
  bool fillInput(size_t want);
  bool growInput(size_t want);
  void giveBackInputBudget();
  static bool clientGone(void* self);
  static void onInputBytesReclaimed(void* self);
  bool completeFrameBuffered() const;
  void startWriter();
  void writerLoop();

  // Handlers.
  void runHandler(StreamRecord* stream);
  void takeHandlerQueues();
  support::Status submit(StreamRecord& stream, PendingWrite write);
  void finishHandler(StreamRecord& stream, bool failed);
  // Scope of a handler's direct call into the session: takes the queued
  // events before it, starts the writer and wakes the serve loop after it.
  class SessionCall {
   public:
    explicit SessionCall(ServerConnection& connection);
    ~SessionCall();
    SessionCall(const SessionCall&) = delete;
    SessionCall& operator=(const SessionCall&) = delete;

   private:
    ServerConnection& c_;
    const std::optional<Clock::time_point> deadlineBefore_;
  };
  void releaseIdleBuffers();

  Stream& stream_;
  const ConnectionInfo& info_;
  Router& router_;

  // Reader task and its buffer: while inboundReady_ the serve loop reads the
  // frames in it; otherwise the reader fills it.
  std::string in_;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  bool readerRunning_ = false;
  bool prefaceRead_ = false;
  bool prefaceFailed_ = false;
  bool inboundReady_ = false;
  bool readFailed_ = false;
  bool stopReading_ = false;
  support::Error readError_;
  Event readMore_;
  SharedByteBudget::Share inputBytes_;  // of in_ past kFreeFrameInputBytes

  // What the writer sends.
  std::string sending_;
  bool writerRunning_ = false;
  bool writeFailed_ = false;

  Event wake_;                       // the serve loop waits on it
  bool idleBuffersReleased_ = true;  // nothing held since the last release
  bool closing_ = false;
  size_t handlerTasks_ = 0;  // started and not yet finished, draining ones included

  Session session_;

  // Queues from handler tasks to the session.
  std::vector<StreamRecord*> refunds_;
  std::vector<StreamRecord*> continues_;
};

}  // namespace https::http2
