// The state of one HTTP/2 connection and the serve loop that owns it. The
// frame rules live in frame_handling.cc; the lifecycle, the reader and
// writer tasks, the handler tasks and the sending of handler output in
// server_connection.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "https/http/router.h"
#include "https/http2/frame.h"
#include "https/http2/header_block.h"
#include "https/http2/hpack.h"
#include "https/http2/stream_port.h"
#include "https/http2/stream_record.h"
#include "https/runtime/connection_info.h"
#include "https/runtime/runtime.h"
#include "https/runtime/stream.h"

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
// and for this long; past either bound the stream gets RST_STREAM NO_ERROR. At most kMaxConcurrentStreams streams
// drain at once; they no longer count as open.
constexpr int64_t kMaxDrainBytes = 16 << 20;
constexpr std::chrono::seconds kMaxDrainTime(10);
constexpr std::chrono::seconds kPrefaceTimeout(10);
constexpr std::chrono::seconds kFirstFrameTimeout(2);
constexpr std::chrono::milliseconds kGoAwayLinger(50);
constexpr std::chrono::milliseconds kForcedCloseDelay(250);
// How long a connection with nothing to do keeps its output buffers and
// encoder table before giving them back.
constexpr std::chrono::milliseconds kIdleBufferLinger(20);

class ServerConnection final : public StreamPort {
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
  using Clock = std::chrono::steady_clock;

  // Lifecycle (server_connection.cc).
  bool passesSecurityCheck();
  bool awaitPreface();
  void serveLoop();
  void shutDown();
  void wakeLoop() { if (!wake_.isSet()) wake_.set(); }
  void readerLoop();
  bool fillInput(size_t want);
  bool completeFrameBuffered() const;
  void startWriter();
  void writerLoop();

  // Handlers (server_connection.cc).
  void scheduleHandler(StreamRecord* stream);
  void runHandler(StreamRecord* stream);
  void takeHandlerQueues();
  void startWaitingHandlers();
  support::Status submit(StreamRecord& stream, PendingWrite write);
  void complete(StreamRecord& stream, support::Status result);
  void sendHeaders(StreamRecord& stream);
  void sendData();
  bool sendDataOf(StreamRecord& stream);
  void endStreamSent(StreamRecord& stream);
  void startDraining(StreamRecord& stream);
  // The client ended its body: the held write goes out; else (a bound was
  // reached) the stream is reset with NO_ERROR.
  void endDraining(StreamRecord& stream, bool clientEnded);
  void takeWrite(StreamRecord& stream);
  void expireDraining(Clock::time_point now);
  void freeRetired();
  void releaseIdleBuffers();

  // Frames (frame_handling.cc).
  void handleBufferedFrames();
  void handleFrame(const FrameHeader& header, std::string_view payload);
  void onSettings(const SettingsFrame& f);
  int64_t largestStreamSendWindow() const;
  void onHeaders(const FrameHeader& h, const HeadersFrame& f);
  void onContinuation(const ContinuationFrame& f, size_t length);
  void onHeaderBlock(uint32_t id, bool endStream, const std::optional<PriorityFields>& priority);
  void onTrailers(StreamRecord& stream, bool endStream);
  void onData(const FrameHeader& h, const DataFrame& f);
  void onWindowUpdate(const FrameHeader& h, const WindowUpdateFrame& f);
  void onRstStream(const FrameHeader& h, const RstStreamFrame& f);
  void onPriority(const FrameHeader& h, const PriorityFrame& f);
  void onPing(const PingFrame& f);
  void onGoAway(const GoAwayFrame& f);
  void endOfRequestBody(StreamRecord& stream);
  void onDrainedData(StreamRecord& stream, const DataFrame& f, int64_t length);
  bool isIdle(uint32_t id) const;
  StreamRecord* find(uint32_t id) const;

  // Errors and control frames (frame_handling.cc).
  void connectionError(ErrorCode code);
  void goAway(ErrorCode code);
  void resetStream(uint32_t id, ErrorCode code);
  void closeStream(StreamRecord& stream);
  void refundConnection(uint64_t n);
  void refundStream(StreamRecord& stream, uint64_t n);
  void queuedControlFrame();
  void failConnection(const std::string& text);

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

  // Output: frames collected by the serve loop, and what the writer sends.
  std::string out_;
  std::string sending_;
  bool writerRunning_ = false;
  bool writeFailed_ = false;
  bool lingerAfterWrite_ = false;  // a GOAWAY with an error code is in out_
  size_t queuedControlFrames_ = 0;

  Event wake_;  // the serve loop waits on it
  bool idleBuffersReleased_ = true;  // nothing held since the last release
  bool closing_ = false;
  bool ended_ = false;

  // Settings and windows.
  uint32_t unackedSettings_ = 0;
  bool sawFirstFrame_ = false;
  bool sawSettings_ = false;
  int64_t initialSendWindow_ = kInitialWindow;
  uint32_t peerMaxFrameSize_ = kDefaultMaxFrameSize;
  bool pushEnabled_ = true;
  int64_t connSendWindow_ = kInitialWindow;
  int64_t connRecvWindow_ = kInitialWindow;
  size_t emptyFramesInARow_ = 0;

  // Streams.
  std::unordered_map<uint32_t, StreamRecord*> streams_;
  uint32_t maxClientStreamId_ = 0;
  size_t openClientStreams_ = 0;  // draining streams no longer count
  // Streams whose rest of body is discarded, oldest first (all drain for the same time).
  std::vector<StreamRecord*> draining_;
  size_t runningHandlers_ = 0;
  std::vector<StreamRecord*> waitingHandlers_;
  std::vector<StreamRecord*> retired_;

  // Header blocks.
  HpackDecoder decoder_;
  HpackEncoder encoder_;
  HeaderBlockReader headerReader_;
  bool blockEndsStream_ = false;
  std::optional<PriorityFields> blockPriority_;
  std::string encoded_;

  // Queues from handler tasks to the serve loop.
  std::vector<StreamRecord*> writeRequests_;
  std::vector<StreamRecord*> refunds_;
  std::vector<StreamRecord*> continues_;
  std::vector<StreamRecord*> finishedHandlers_;
  // Handlers that panicked or ended their body short: their streams get RST_STREAM INTERNAL_ERROR.
  std::vector<StreamRecord*> failedResponses_;
  // Streams whose body bytes wait for window or for room in the output.
  std::vector<StreamRecord*> sendingData_;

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
