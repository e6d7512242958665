#include "https/http2/server_connection.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "https/http/default_answers.h"
#include "https/http/handler_call.h"
#include "https/runtime/connection_buffers.h"
#include "https/runtime/logger.h"
#include "https/runtime/unfinished_input_budget.h"
#include "support/quote.h"

namespace https::http2 {
namespace {

constexpr uint16_t kVersionTls12 = 0x0303;

// The suites HTTP/2 accepts: ECDHE with AES-GCM or ChaCha20-Poly1305.
bool isHttp2Suite(uint16_t suite) {
  switch (suite) {
    case 0xC02F:
    case 0xC030:
    case 0xC02B:
    case 0xC02C:
    case 0xCCA8:
    case 0xCCA9: return true;
    default: return false;
  }
}

// Errors that only say the client went away: its end of input, or a read of
// a connection already closed on this side.
bool isClientGone(const support::Error& e) {
  return e.code() == support::ErrorCode::kEndOfInput || e.code() == support::ErrorCode::kClosed;
}

constexpr std::string_view kHeaderListTooLarge =
    "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

}  // namespace

ServerConnection::ServerConnection(Stream& stream, const ConnectionInfo& info, Router& router)
    : stream_(stream),
      info_(info),
      router_(router),
      inputBytes_(unfinishedInputBudget(), &ServerConnection::onInputBytesReclaimed, this),
      session_(*this, *this, info) {}

ServerConnection::~ServerConnection() {
  // shutDown() closed every stream and waited for every handler.
  if (in_.capacity() > 0) returnConnectionBuffer(std::move(in_));
}

bool ServerConnection::passesSecurityCheck() {
  std::string debug;
  if (info_.tls.version < kVersionTls12) {
    debug = "TLS version too low";
  } else if (!isHttp2Suite(info_.tls.cipherSuite)) {
    char text[64];
    std::snprintf(text, sizeof text, "Prohibited TLS 1.2 Cipher Suite: %x", info_.tls.cipherSuite);
    debug = text;
  } else {
    return true;
  }
  // No writer task exists yet, so the GOAWAY is written straight to the stream. Its last stream id
  // is 0 because no request was processed, and a failed write changes nothing as the connection
  // ends anyway.
  std::string frame;
  appendGoAway(frame, 0, ErrorCode::inadequateSecurity, debug);
  (void)stream_.write(frame);
  return false;
}

void ServerConnection::serve(std::function<void()> finished) {
  finished_ = std::move(finished);
  ++loopTasks_;  // this task, until it leaves the connection
  if (!passesSecurityCheck()) {
    loopEnded_ = true;
    return leaveLoop();
  }
  session_.start();
  startWriter();
  readerRunning_ = true;
  spawn([this] { readerLoop(); });
  if (!awaitPreface()) {
    shutDown();
    loopEnded_ = true;
    return leaveLoop();
  }
  firstFrameDeadline_ = Clock::now() + kFirstFrameTimeout;
  runLoop();
}

bool ServerConnection::awaitPreface() {
  const Clock::time_point deadline = Clock::now() + kPrefaceTimeout;
  while (!prefaceRead_ && !prefaceFailed_) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      logLine("http2: server: error reading preface from client " + info_.remoteAddr +
              ": timeout waiting for client preface");
      return false;
    }
    wake_.reset();
    (void)wake_.waitFor(deadline - now);
  }
  if (prefaceFailed_) {
    if (!isClientGone(readError_)) {
      logLine("http2: server: error reading preface from client " + info_.remoteAddr + ": " +
              readError_.text());
    }
    return false;
  }
  return true;
}

void ServerConnection::runLoop() {
  const uint64_t generation = loopGeneration_;
  serveFrames();
  if (generation == loopGeneration_) {
    shutDown();
    loopEnded_ = true;
  }
  leaveLoop();
}

// The last use of the connection by this task. The tasks left by the loop
// return only after their handlers, so whichever leaves last, once the loop
// has ended, finishes the connection.
void ServerConnection::leaveLoop() {
  if (--loopTasks_ > 0 || !loopEnded_) return;
  std::function<void()> finished = std::move(finished_);
  delete this;
  if (finished) finished();
}

// Nothing for the loop to do until the client, the writer or a time limit
// acts: no stream (open or draining), no handler, no output, no queued
// handler event, no frame waiting and no wake since the loop last looked.
bool ServerConnection::mayParkLoop() const {
  return session_.idle() && handlerTasks_ == 0 && !writerRunning_ && session_.output().empty() &&
         !inboundReady_ && refunds_.empty() && continues_.empty() && !closing_ && !wake_.isSet();
}

// The loop's task ends after this (its stack goes back to the pool); the
// connection's group stays held for the task that goes on.
void ServerConnection::parkLoop(Clock::time_point deadline) {
  ++loopGeneration_;
  loopParked_ = true;
  parkedLoopGroup_ = holdTaskGroup();
  if (deadline != Clock::time_point::max()) {
    parkedLoopDeadline_.arm(deadline, &ServerConnection::onParkedLoopDeadline, this);
  }
}

// From a task of the connection or from the event loop.
void ServerConnection::unparkLoop() {
  loopParked_ = false;
  parkedLoopDeadline_.cancel();
  ++loopTasks_;
  spawnIn(std::move(parkedLoopGroup_), [this] { runLoop(); });
}

void ServerConnection::onParkedLoopDeadline(void* self) {
  auto* c = static_cast<ServerConnection*>(self);
  if (c->loopParked_) c->unparkLoop();
}

void ServerConnection::serveFrames() {
  for (;;) {
    wake_.reset();
    if (inboundReady_) {
      idleBuffersReleased_ = false;
      inStart_ += session_.receive(std::string_view(in_.data() + inStart_, inEnd_ - inStart_), Clock::now());
      if (session_.stoppedReading()) stopReading_ = true;
      inboundReady_ = false;
      if (!readMore_.isSet()) readMore_.setFirst();
    }
    if (!runStartedHandlers()) return;
    takeHandlerQueues();
    const Clock::time_point now = Clock::now();
    session_.advance(now);
    if (session_.failed()) return;
    if (readFailed_ || writeFailed_) return;
    if (session_.forcedCloseDue(now)) return;
    if (session_.goneAwayAndIdle() && !writerRunning_ && session_.output().empty()) return;
    if (!session_.output().empty() && !writerRunning_ && !writeFailed_ && !writeOnLoop()) return;

    Clock::time_point deadline = Clock::time_point::max();
    if (!session_.sawFirstFrame()) deadline = firstFrameDeadline_;
    if (std::optional<Clock::time_point> at = session_.deadline()) deadline = std::min(deadline, *at);
    if (deadline == Clock::time_point::max()) {
      const bool idle = session_.idle() && !writerRunning_;
      if (idle && !idleBuffersReleased_) {
        // A busy client sends its next requests right after the last
        // response: the buffers and the encoder table stay for a moment and
        // go back only if the connection stays quiet.
        if (!wake_.waitFor(kIdleBufferLinger)) {
          releaseIdleBuffers();
          idleBuffersReleased_ = true;
        }
        continue;
      }
      if (mayParkLoop()) return parkLoop(deadline);
      wake_.wait();
      continue;
    }
    if (now < deadline) {
      if (mayParkLoop()) return parkLoop(deadline);
      (void)wake_.waitFor(deadline - now);
    }
    if (!session_.sawFirstFrame() && !inboundReady_ && Clock::now() >= firstFrameDeadline_) {
      logLine("timeout waiting for SETTINGS frames from " + info_.remoteAddr);
      return;
    }
  }
}

void ServerConnection::shutDown() {
  closing_ = true;
  stream_.close();
  session_.close();
  stopReading_ = true;
  if (!readMore_.isSet()) readMore_.set();
  const auto busy = [this] { return readerRunning_ || writerRunning_ || handlerTasks_ > 0; };
  while (busy()) {
    wake_.reset();
    discardStartedHandlers();
    takeHandlerQueues();
    session_.advance(Clock::now());
    if (busy()) wake_.wait();
  }
  takeHandlerQueues();
  session_.advance(Clock::now());
}

// --- reader task ---

bool ServerConnection::completeFrameBuffered() const {
  size_t have = inEnd_ - inStart_;
  if (have < kFrameHeaderSize) return false;
  FrameHeader h = parseFrameHeader(in_.data() + inStart_);
  // An oversized frame counts as complete on its header alone, so the serve loop gets to see it
  // and its payload is never collected here. Otherwise header and payload must both be present: a
  // length of 100 needs 109 bytes.
  return h.length > kMaxReadFrameSize || have >= kFrameHeaderSize + h.length;
}

bool ServerConnection::clientGone(void* self) {
  return static_cast<ServerConnection*>(self)->stream_.peerHungUp();
}

// The client stalled mid-frame while others wait for the budget: the
// connection ends (its read fails), and its bytes go back with it.
void ServerConnection::onInputBytesReclaimed(void* self) {
  static_cast<ServerConnection*>(self)->stream_.close();
}

void ServerConnection::giveBackInputBudget() {
  if (inputBytes_.held() > 0) inputBytes_.giveBackAll();
}

// Makes room for more of a frame that ends `want` bytes past inStart_: the
// buffer doubles, up to that end, only once the bytes already come fill it,
// so a frame header announcing a large frame commits no memory by itself.
// Past kFreeFrameInputBytes the growth waits for the budget.
bool ServerConnection::growInput(size_t want) {
  if (in_.size() - inStart_ >= want || in_.size() > inEnd_) return true;
  const size_t grown = std::min(inStart_ + want, std::max(2 * in_.size(), kConnectionBufferSize));
  if (grown > kFreeFrameInputBytes) {
    const size_t needed = grown - kFreeFrameInputBytes;
    if (needed > inputBytes_.held() && !inputBytes_.take(needed - inputBytes_.held(), &clientGone, this)) {
      readError_ =
          support::Error("http2: client left while its frame waited for memory", support::ErrorCode::kClosed);
      return false;
    }
  }
  in_.reserve(grown);
  in_.resize(grown);
  return true;
}

void ServerConnection::releaseInputBuffer() {
  inStart_ = inEnd_ = 0;
  if (in_.capacity() > 0) returnConnectionBuffer(std::move(in_));
  in_ = std::string();
  giveBackInputBudget();
}

bool ServerConnection::fillInput(size_t want) {
  if (inStart_ == inEnd_ && want <= kConnectionBufferSize) {
    // Nothing buffered: wait with a small buffer on this stack, so that an
    // idle connection holds no input buffer; the pooled one is taken back
    // once bytes have come.
    releaseInputBuffer();
    char peek[512];
    support::Result<size_t> n = stream_.read(peek, sizeof peek);
    if (!n || *n == 0) {
      readError_ = n ? support::Error("EOF", support::ErrorCode::kEndOfInput) : n.error();
      return false;
    }
    in_ = takeConnectionBuffer();
    in_.resize(std::max(in_.capacity(), kConnectionBufferSize));
    std::memcpy(in_.data(), peek, *n);
    inEnd_ = *n;
    return true;
  }
  if (inStart_ > 0 && (in_.size() - inStart_ < want || in_.size() - inEnd_ < 512)) {
    in_.erase(0, inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  if (!growInput(want)) return false;
  // A stalled client whose frame holds budget bytes may lose them (and its
  // connection) while others wait for the budget.
  const bool holdsBudget = inputBytes_.held() > 0;
  if (holdsBudget) inputBytes_.setReclaimable(true);
  support::Result<size_t> n = stream_.read(in_.data() + inEnd_, in_.size() - inEnd_);
  if (holdsBudget) inputBytes_.setReclaimable(false);
  if (!n || *n == 0) {
    readError_ =
        n ? support::Error(inEnd_ > inStart_ ? "unexpected EOF" : "EOF", support::ErrorCode::kEndOfInput)
          : n.error();
    return false;
  }
  if (holdsBudget) inputBytes_.noteProgress();
  inEnd_ += *n;
  return true;
}

void ServerConnection::readerLoop() {
  bool ok = true;
  while (ok && inEnd_ - inStart_ < kClientPreface.size()) ok = fillInput(kClientPreface.size());
  if (!ok) {
    prefaceFailed_ = true;
  } else if (std::string_view(in_.data() + inStart_, kClientPreface.size()) != kClientPreface) {
    std::string text = "bogus greeting ";
    support::appendQuoted(text, std::string_view(in_.data() + inStart_, kClientPreface.size()));
    readError_ = support::Error(text);
    prefaceFailed_ = true;
  } else {
    inStart_ += kClientPreface.size();
    prefaceRead_ = true;
  }
  wakeLoop();
  readFrames();
}

void ServerConnection::readFrames() {
  while (prefaceRead_ && !stopReading_) {
    // Between frames with nothing buffered: the client may stay quiet for
    // long, and the reader waits for it without a task.
    if (inStart_ == inEnd_ && parkReader()) return;
    if (completeFrameBuffered()) {
      inboundReady_ = true;
      wakeLoopFirst();
      while (inboundReady_ && !stopReading_) {
        readMore_.wait();
        readMore_.reset();
      }
      continue;
    }
    size_t want = kConnectionBufferSize;
    if (inEnd_ - inStart_ >= kFrameHeaderSize) {
      want = std::max(want, kFrameHeaderSize + parseFrameHeader(in_.data() + inStart_).length);
    }
    if (!fillInput(want)) {
      readFailed_ = true;
      break;
    }
  }
  readerRunning_ = false;
  wakeLoopFirst();
}

// The reader stays running while parked: the connection ends only after
// the resumed reader has seen the end (closing the stream resumes it).
bool ServerConnection::parkReader() {
  releaseInputBuffer();
  // Responses may still be on their way: the buffers go back only when the
  // serve loop finds the whole connection idle.
  if (!stream_.parkUntilInput(&ServerConnection::resumeReader, this, false)) return false;
  parkedReaderGroup_ = holdTaskGroup();
  return true;
}

void ServerConnection::resumeReader(void* self) {
  auto* c = static_cast<ServerConnection*>(self);
  spawnIn(std::move(c->parkedReaderGroup_), [c] { c->readFrames(); });
}

// --- writer task ---

// The output of a batch of requests is written by the loop itself, on its
// own task; if the socket is full, the loop goes on on a new task before the
// write waits, and this one stays the writer until the output is sent.
bool ServerConnection::writeOnLoop() {
  const uint64_t generation = loopGeneration_;
  writerRunning_ = true;
  session_.setWriterBusy(true);
  onNextSuspension(&ServerConnection::moveServeLoop, this);
  writerLoop();
  if (generation != loopGeneration_) return false;
  onNextSuspension(nullptr, nullptr);
  return true;
}

void ServerConnection::startWriter() {
  if (writerRunning_ || session_.output().empty() || writeFailed_) return;
  writerRunning_ = true;
  session_.setWriterBusy(true);
  spawn([this] { writerLoop(); });
}

void ServerConnection::writerLoop() {
  while (!session_.output().empty() && !writeFailed_) {
    sending_.swap(session_.output());
    session_.outputTaken();
    const bool linger = session_.takeLinger();
    support::Status s = stream_.write(sending_);
    sending_.clear();
    wakeLoop();
    if (!s) {
      writeFailed_ = true;
      break;
    }
    if (linger) {
      // A GOAWAY with an error code: let the client read it, then hang up.
      sleepFor(kGoAwayLinger);
      stream_.close();
      writeFailed_ = true;
      break;
    }
  }
  writerRunning_ = false;
  session_.setWriterBusy(false);
  wakeLoop();
}

// --- handlers ---

void ServerConnection::startHandler(StreamRecord& r) {
  ++handlerTasks_;
  started_.push_back(&r);
  wakeLoop();  // started from a handler's end: the loop runs it
}

bool ServerConnection::runStartedHandlers() {
  const uint64_t generation = loopGeneration_;
  while (startedHead_ < started_.size()) {
    StreamRecord* r = started_[startedHead_++];
    if (startedHead_ == started_.size()) {
      started_.clear();
      startedHead_ = 0;
    }
    onNextSuspension(&ServerConnection::moveServeLoop, this);
    handlerOnLoop_ = true;  // its output waits for the loop's write
    runHandler(r);
    // The handler waited: this task was left to it, and the loop went on elsewhere.
    if (generation != loopGeneration_) return false;
    handlerOnLoop_ = false;
    onNextSuspension(nullptr, nullptr);
  }
  return true;
}

// The handler run by the serve loop is about to wait: the loop goes on on a
// new task, and this one stays with the handler.
void ServerConnection::moveServeLoop(void* self) {
  auto* c = static_cast<ServerConnection*>(self);
  c->handlerOnLoop_ = false;
  ++c->loopGeneration_;
  ++c->loopTasks_;
  spawn([c] { c->runLoop(); });
}

// Once the connection is closing, every stream is closed: a handler that has
// not run yet only reports its end.
void ServerConnection::discardStartedHandlers() {
  while (startedHead_ < started_.size()) {
    StreamRecord* r = started_[startedHead_++];
    runHandler(r);
  }
  started_.clear();
  startedHead_ = 0;
}

void ServerConnection::wakeWriter(StreamRecord& r) {
  if (!r.writeDone.isSet()) r.writeDone.set();
}

void ServerConnection::runHandler(StreamRecord* r) {
  if (!r->inTable) {
    // Reset before its task started: nobody waits for the response.
    finishHandler(*r, false);
    return;
  }
  bool panicked = false;
  switch (r->answer) {
    case FixedAnswer::none: panicked = !callHandler(router_, r->writer, r->request, "http2"); break;
    case FixedAnswer::headerListTooLarge:
      r->writer.writeHeader(431);
      (void)r->writer.write(kHeaderListTooLarge);
      break;
    case FixedAnswer::badRequest: errorAnswer(r->writer, r->badRequestText, 400); break;
  }
  r->cancel.cancelled = true;
  const bool failed = panicked || !r->writer.finish();
  finishHandler(*r, failed);
}

void ServerConnection::finishHandler(StreamRecord& r, bool failed) {
  const SessionCall call(*this);
  --handlerTasks_;
  session_.handlerFinished(r, failed);
}

// A handler calls into the session directly: the handler task and the serve
// loop run on one worker and neither suspends inside a session call. The
// handler's earlier queued events go first, so that the session sees them in
// the order the handler made them.
ServerConnection::SessionCall::SessionCall(ServerConnection& c)
    : c_(c), deadlineBefore_(c.session_.deadline()) {
  c.takeHandlerQueues();
}

// The serve loop waits for its next deadline or event: it is woken only when
// what it waits for may have changed (the session failed, is going away,
// went idle, or has another deadline), and the writer starts right here.
ServerConnection::SessionCall::~SessionCall() {
  Session& s = c_.session_;
  if (!s.output().empty() && !c_.handlerOnLoop_) c_.startWriter();
  if (c_.closing_ || s.failed() || s.goingAway() || s.idle() || s.deadline() != deadlineBefore_)
    c_.wakeLoop();
}

support::Status ServerConnection::submit(StreamRecord& r, PendingWrite write) {
  if (closing_ || !r.inTable) return support::Error("http2: stream closed");
  r.write = write;
  {
    const SessionCall call(*this);
    session_.submitWrite(r, Clock::now());
  }
  // Done at once unless it waits for window, for room in the output or for
  // the end of the request body.
  while (!r.write.done) {
    r.writeDone.wait();
    r.writeDone.reset();
  }
  r.write.kind = PendingWrite::Kind::none;
  return r.write.result;
}

support::Status ServerConnection::writeHeaders(StreamRecord& r, const HeaderField* fields, size_t count,
                                               std::string_view body, bool endStream) {
  PendingWrite w;
  w.kind = PendingWrite::Kind::headers;
  w.fields = fields;
  w.count = count;
  w.data = body;
  w.endStream = endStream;
  return submit(r, w);
}

support::Status ServerConnection::writeData(StreamRecord& r, std::string_view data, bool endStream) {
  PendingWrite w;
  w.kind = PendingWrite::Kind::data;
  w.data = data;
  w.endStream = endStream;
  return submit(r, w);
}

void ServerConnection::bodyConsumed(StreamRecord& r, size_t n) {
  // Refunds are added up until the loop takes them: three reads of 100 bytes can become one refund
  // of 300, with the record queued once.
  r.pendingRefund += n;
  if (!r.queuedForRefund) {
    r.queuedForRefund = true;
    refunds_.push_back(&r);
  }
  wakeLoop();
}

void ServerConnection::continueBeforeBody(StreamRecord& r) {
  continues_.push_back(&r);
  wakeLoop();
}

void ServerConnection::takeHandlerQueues() {
  for (StreamRecord* r : refunds_) {
    r->queuedForRefund = false;
    const size_t n = r->pendingRefund;
    r->pendingRefund = 0;
    session_.bodyConsumed(*r, n);
  }
  refunds_.clear();
  for (StreamRecord* r : continues_) session_.continueBeforeBody(*r);
  continues_.clear();
}

void ServerConnection::releaseIdleBuffers() {
  // An idle connection keeps no output buffers, queues or encoder table;
  // the next burst allocates again.
  if (sending_.capacity() > 0) std::string().swap(sending_);
  session_.releaseIdleMemory();
  stream_.releaseBuffers();
  for (auto* queue : {&refunds_, &continues_, &started_}) {
    if (queue->empty() && queue->capacity() > 0) std::vector<StreamRecord*>().swap(*queue);
  }
}

void serveHttp2Parking(Stream& stream, const ConnectionInfo& info, Router& router,
                       std::function<void()> finished) {
  (new ServerConnection(stream, info, router))->serve(std::move(finished));
}

void serveHttp2(Stream& stream, const ConnectionInfo& info, Router& router) {
  Event finished;
  serveHttp2Parking(stream, info, router, [&finished] { finished.set(); });
  finished.wait();
}

}  // namespace https::http2
