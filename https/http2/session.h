// The rules of one HTTP/2 connection as a synchronous state machine: it is
// given the client's bytes and the handlers' events, and answers with frames
// appended to its output and with a few requests to its owner (start the
// handler of a stream, wake the handler waiting on a stream's write). It
// does no I/O, starts no task and reads no clock but the one it is given
// times by; the owner (ServerConnection) moves the bytes, runs the handler
// tasks and the timers.
//
// Concurrency: a session and every stream record it holds belong to the
// connection's worker. Its owner calls it from the serve loop and from the
// handler tasks of the connection (which run on the same worker, one at a
// time); no call suspends, so each call sees and leaves a whole state, and
// no lock is needed. It is never called from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "https/http2/frame.h"
#include "https/http2/header_block.h"
#include "https/http2/hpack.h"
#include "https/http2/stream_port.h"
#include "https/http2/stream_record.h"
#include "https/http2/stream_record_pool.h"
#include "https/http2/stream_table.h"
#include "https/runtime/connection_info.h"

namespace https::http2 {

// The server's limits and time limits.
constexpr uint32_t kMaxConcurrentStreams = 250;
// Requests whose handler waits for one of the 250 slots; more than this
// (a client opening and resetting streams over and over) ends the connection.
constexpr size_t kMaxWaitingHandlers = 4 * kMaxConcurrentStreams;
// Acknowledgements and other frames of the connection queued while the
// client does not read; more than this ends the connection.
constexpr size_t kMaxQueuedControlFrames = 10000;
// Frames in a row that carry nothing (empty DATA, empty header block
// fragments) before the connection is given up.
constexpr size_t kMaxEmptyFramesInARow = 1000;
// Output collected beyond this waits until the writer has sent it.
constexpr size_t kOutputHighWater = 256 * 1024;
// The largest DATA frame the server sends in one piece (a client may allow more).
constexpr size_t kMaxDataChunk = 64 * 1024;
constexpr int64_t kInitialWindow = 65535;
// An answer that starts (or is complete) while its client still sends the
// body: the rest of the body is taken and discarded (its window refunded)
// and the answer waits for the client's END_STREAM, up to this many bytes
// and for this long; past either bound the stream gets RST_STREAM NO_ERROR.
// At most kMaxConcurrentStreams streams drain at once; they no longer count
// as open.
constexpr int64_t kMaxDrainBytes = 16 << 20;
constexpr std::chrono::seconds kMaxDrainTime(10);
constexpr std::chrono::milliseconds kForcedCloseDelay(250);

// What a session asks of its owner.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // Runs the handler of `stream` once the current call has returned (never
  // inside a session call), apart from the other streams' handlers; its end
  // is reported with Session::handlerFinished().
  virtual void startHandler(StreamRecord& stream) = 0;
  // The write `stream`'s handler waits on is done (stream.write.result says how).
  virtual void wakeWriter(StreamRecord& stream) = 0;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  Session(SessionOwner& owner, StreamPort& port, const ConnectionInfo& info);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server's SETTINGS, the first output.
  void start();

  // Handles the complete frames at the start of `buffered` (the bytes after
  // the client preface); returns how many bytes they took. Stops early once
  // reading has stopped.
  size_t receive(std::string_view buffered, Clock::time_point now);

  // Handler events, in the order the handler made them. A write is done
  // (stream.write.done) when this returns unless it waits for window, for
  // room in the output or for the end of the request body; then a later
  // advance() or receive() completes it and wakes its handler.
  void submitWrite(StreamRecord& stream, Clock::time_point now);
  void bodyConsumed(StreamRecord& stream, size_t n);
  void continueBeforeBody(StreamRecord& stream);
  // `failed`: the handler panicked or ended its body short; the stream is reset.
  void handlerFinished(StreamRecord& stream, bool failed);

  // Moves body bytes of the streams waiting to send into the output, within
  // the windows and the high-water mark; ends the draining streams whose
  // time is up; frees the streams nothing refers to any more.
  void advance(Clock::time_point now);

  // Output: frames to write. The owner takes them (swap or copy, then
  // outputTaken()); takeLinger() says that a GOAWAY with an error code is
  // among them (write, wait, close). The output ends with such a GOAWAY:
  // nothing is written after it.
  std::string& output() { return out_; }
  const std::string& output() const { return out_; }
  void outputTaken();
  bool takeLinger();
  // Whether the owner is still writing earlier output (for the bound on
  // control frames queued while the client does not read).
  void setWriterBusy(bool busy) { writerBusy_ = busy; }

  // The connection's state, for the owner's loop.
  bool stoppedReading() const { return stopReading_; }
  bool failed() const { return failed_; }
  bool sawFirstFrame() const { return sawFirstFrame_; }
  bool goneAwayAndIdle() const { return goingAway_ && openClientStreams_ == 0; }
  // The earliest time at which advance() or the forced close has work.
  std::optional<Clock::time_point> deadline() const;
  bool forcedCloseDue(Clock::time_point now) const { return forcedCloseArmed_ && now >= forcedCloseAt_; }
  bool idle() const { return streams_.empty() && runningHandlers_ == 0; }

  // The connection ends: every stream closes, every waiting write fails.
  void close();
  // An idle connection gives back its buffers and encoder table.
  void releaseIdleMemory();

  // For tests and the fuzz target: the invariants' inputs.
  size_t openClientStreams() const { return openClientStreams_; }
  size_t runningHandlers() const { return runningHandlers_; }
  bool goingAway() const { return goingAway_; }
  ErrorCode goAwayCode() const { return goAwayCode_; }
  int64_t connectionSendWindow() const { return connSendWindow_; }
  uint32_t peerMaxFrameSize() const { return peerMaxFrameSize_; }
  const StreamRecord* find(uint32_t id) const;
  size_t streamRecordsHeld() const;
  size_t heldHeaderBytes() const { return heldHeaderBytes_; }

 private:
  // Frames (frame_handling.cc).
  void handleFrame(const FrameHeader& header, std::string_view payload);
  void onSettings(const SettingsFrame& f);
  int64_t largestStreamSendWindow() const;
  void onHeaders(const FrameHeader& h, const HeadersFrame& f);
  void onContinuation(const ContinuationFrame& f, size_t length);
  void onHeaderBlock(uint32_t id, bool endStream);
  void onTrailers(StreamRecord& stream, bool endStream);
  void onData(const FrameHeader& h, const DataFrame& f);
  void onDrainedData(StreamRecord& stream, const DataFrame& f, int64_t length);
  void onWindowUpdate(const FrameHeader& h, const WindowUpdateFrame& f);
  void onRstStream(const FrameHeader& h, const RstStreamFrame& f);
  void onPriority(const FrameHeader& h, const PriorityFrame& f);
  void onPing(const PingFrame& f);
  void onGoAway(const GoAwayFrame& f);
  void endOfRequestBody(StreamRecord& stream);
  bool isIdle(uint32_t id) const;
  StreamRecord* findOpen(uint32_t id) const;

  // Errors and control frames (frame_handling.cc).
  void connectionError(ErrorCode code);
  void goAway(ErrorCode code);
  void resetStream(uint32_t id, ErrorCode code);
  void closeStream(StreamRecord& stream);
  void refundConnection(uint64_t n);
  void refundStream(StreamRecord& stream, uint64_t n);
  void queuedControlFrame();
  void fail(const std::string& text);
  // Drops what was appended after a GOAWAY with an error code.
  void sealOutput();

  // Handlers and sending (session.cc).
  void scheduleHandler(StreamRecord& stream);
  void startWaitingHandlers();
  void complete(StreamRecord& stream, support::Status result);
  void takeWrite(StreamRecord& stream);
  void sendHeaders(StreamRecord& stream);
  void sendData();
  bool sendDataOf(StreamRecord& stream);
  void endStreamSent(StreamRecord& stream);
  void startDraining(StreamRecord& stream, Clock::time_point now);
  // The client ended its body: the held write goes out; else (a bound was
  // reached) the stream is reset with NO_ERROR.
  void endDraining(StreamRecord& stream, bool clientEnded);
  void expireDraining(Clock::time_point now);
  void retire(StreamRecord& stream);
  void freeRetired();

  SessionOwner& owner_;
  StreamPort& port_;
  const ConnectionInfo& info_;
  Clock::time_point now_;  // of the call being handled

  std::string out_;
  size_t queuedControlFrames_ = 0;
  bool writerBusy_ = false;
  bool lingerAfterOutput_ = false;  // a GOAWAY with an error code is in out_
  static constexpr size_t kNotSealed = SIZE_MAX;
  size_t sealedAt_ = kNotSealed;  // out_ ends here: the end of that GOAWAY
  bool stopReading_ = false;
  bool failed_ = false;
  bool closing_ = false;

  // Settings and windows.
  uint32_t unackedSettings_ = 0;
  bool sawFirstFrame_ = false;
  bool sawSettings_ = false;
  int64_t initialSendWindow_ = kInitialWindow;
  uint32_t peerMaxFrameSize_ = kDefaultMaxFrameSize;
  int64_t connSendWindow_ = kInitialWindow;
  int64_t connRecvWindow_ = kInitialWindow;
  size_t emptyFramesInARow_ = 0;

  // Streams.
  StreamRecordPool records_;
  StreamTable streams_;
  uint32_t maxClientStreamId_ = 0;
  size_t openClientStreams_ = 0;  // draining streams no longer count
  size_t runningHandlers_ = 0;    // nor do their handlers, which only wait
  std::vector<StreamRecord*> waitingHandlers_;
  size_t heldHeaderBytes_ = 0;  // decoded header fields of the records held (held_header_bytes.h)
  std::vector<StreamRecord*> retired_;
  // Streams whose rest of body is discarded, oldest first (all drain for the same time).
  std::vector<StreamRecord*> draining_;
  // Streams whose body bytes wait for window or for room in the output.
  std::vector<StreamRecord*> sendingData_;

  // Header blocks.
  HpackDecoder decoder_;
  HpackEncoder encoder_;
  HeaderBlockReader headerReader_;
  bool blockEndsStream_ = false;
  std::optional<PriorityFields> blockPriority_;
  std::string encoded_;

  // Going away.
  bool goingAway_ = false;
  ErrorCode goAwayCode_ = ErrorCode::noError;
  bool forcedCloseArmed_ = false;
  Clock::time_point forcedCloseAt_;

  class EmptyBody final : public Body {
   public:
    support::Result<size_t> read(char*, size_t) override { return size_t{0}; }
    void close() override {}
  } emptyBody_;
};

}  // namespace https::http2
