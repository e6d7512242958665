// The I/O shell of one HTTP/2 connection around its Session: the security
// check, the client preface, a reader task that fills the input buffer, the
// serve loop that feeds the session with bytes and handler events, runs its
// requests and writes the session's output.
//
// Handlers: the serve loop runs each new stream's handler directly, on its
// own task, right after the frames that started it. Most handlers answer
// without ever waiting and cost no task of their own. A handler that must
// wait (for its body, for window, for room in the output, or to let other
// tasks run) keeps the task it runs on, and the serve loop goes on on a new
// task from the pool just before the handler suspends; so a slow handler
// never holds up another stream, and the task it keeps ends with it. The
// loop writes the output of a batch of requests the same way: a write that
// must wait for the socket keeps the task as the writer task, and the loop
// goes on reading on a new one. Output made elsewhere (by a handler on a task
// of its own) is written by a writer task started for it.
//
// Idle: once the connection has no stream, handler or output, the serve loop
// ends its task and waits without one; the next event it needs (the
// reader's next frame, the end of the writer, a time limit, the connection
// being closed) starts a new task of the connection's group that goes on
// with the loop. The connection then lives on the heap only, and deletes
// itself once the loop has ended and no task of it is left.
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
#include <functional>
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
#include "https/runtime/wake_timer.h"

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

  // Serves the connection from the calling task, which returns once the
  // loop has ended, moved to another task or waits without one. The
  // connection, made with new, deletes itself once it is finished and then
  // calls `finished` on the task that finished it.
  void serve(std::function<void()> finished);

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
  // Runs the serve loop on the calling task until it ends and shuts the
  // connection down, moves on to another task (a handler run here had to
  // wait) or parks; then this task leaves the connection.
  void runLoop();
  void serveFrames();
  void leaveLoop();
  void shutDown();
  void wakeLoop() {
    if (loopParked_) {
      unparkLoop();
    } else if (!wake_.isSet()) {
      wake_.set();
    }
  }
  // The reader's wake: input (a RST_STREAM, a GOAWAY, the end of the
  // connection) is handled before the handlers' next slices.
  void wakeLoopFirst() {
    if (loopParked_) {
      unparkLoop();
    } else if (!wake_.isSet()) {
      wake_.setFirst();
    }
  }
  // Waiting without a task (parkLoop() ends the loop's part of this task;
  // `deadline` is when it must go on at the latest).
  bool mayParkLoop() const;
  void parkLoop(Clock::time_point deadline);
  void unparkLoop();
  static void onParkedLoopDeadline(void* self);
  void readerLoop();
  void readFrames();
  bool parkReader();
  static void resumeReader(void* self);
  void releaseInputBuffer();
  bool fillInput(size_t want);
  bool growInput(size_t want);
  void giveBackInputBudget();
  static bool clientGone(void* self);
  static void onInputBytesReclaimed(void* self);
  bool completeFrameBuffered() const;
  void startWriter();
  bool writeOnLoop();
  void writerLoop();

  // Handlers.
  // Runs the handlers the session started, in order, on the calling task
  // (the serve loop's); false when the loop moved to another task meanwhile.
  bool runStartedHandlers();
  static void moveServeLoop(void* self);
  void discardStartedHandlers();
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
  // While the reader waits for the client without a task (between frames,
  // nothing buffered): the connection's task group, for the task that
  // goes on reading.
  TaskGroupHold parkedReaderGroup_;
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
  bool handlerOnLoop_ = false;  // the loop runs a handler on its own task
  bool writeFailed_ = false;

  Event wake_;                       // the serve loop waits on it
  bool idleBuffersReleased_ = true;  // nothing held since the last release
  bool closing_ = false;
  size_t handlerTasks_ = 0;  // started and not yet finished, draining ones included

  // Handlers the session started that have not run yet, in order; the next
  // one to run is at startedHead_.
  std::vector<StreamRecord*> started_;
  size_t startedHead_ = 0;
  // The serve loop's task: a number that changes each time the loop moves to
  // a new task or parks, so that the task it left returns once its handler
  // is done.
  uint64_t loopGeneration_ = 0;
  // Tasks running the loop, started for it or left by it: the connection is
  // finished when the loop has ended and the last of them leaves.
  size_t loopTasks_ = 0;
  bool loopEnded_ = false;
  std::function<void()> finished_;
  // While the loop waits without a task: the connection's task group, for
  // the task that goes on, and the loop's next time limit.
  bool loopParked_ = false;
  TaskGroupHold parkedLoopGroup_;
  WakeTimer parkedLoopDeadline_;
  Clock::time_point firstFrameDeadline_;

  Session session_;

  // Queues from handler tasks to the session.
  std::vector<StreamRecord*> refunds_;
  std::vector<StreamRecord*> continues_;
};

}  // namespace https::http2
