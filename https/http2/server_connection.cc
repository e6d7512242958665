#include "https/http2/server_connection.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "https/http/default_answers.h"
#include "https/http/handler_call.h"
#include "https/runtime/connection_buffers.h"
#include "https/runtime/logger.h"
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
    case 0xCCA9:
      return true;
    default:
      return false;
  }
}

// Errors that only say the client went away: its end of input, or a read of
// a connection already closed on this side.
bool isClientGone(const support::Error& e) {
  return e.code() == support::ErrorCode::kEndOfInput || e.code() == support::ErrorCode::kClosed;
}

constexpr std::string_view kHeaderListTooLarge = "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>";

}  // namespace

ServerConnection::ServerConnection(Stream& stream, const ConnectionInfo& info, Router& router)
    : stream_(stream), info_(info), router_(router) {}

ServerConnection::~ServerConnection() {
  // shutDown() closed every stream and waited for every handler.
  freeRetired();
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
  std::string frame;
  appendGoAway(frame, 0, ErrorCode::inadequateSecurity, debug);
  (void)stream_.write(frame);
  return false;
}

void ServerConnection::serve() {
  if (!passesSecurityCheck()) return;
  appendSettings(out_, {{static_cast<uint16_t>(SettingId::maxFrameSize), kMaxReadFrameSize},
                        {static_cast<uint16_t>(SettingId::maxConcurrentStreams), kMaxConcurrentStreams},
                        {static_cast<uint16_t>(SettingId::maxHeaderListSize), kMaxHeaderListSize}});
  unackedSettings_ = 1;
  startWriter();
  readerRunning_ = true;
  spawn([this] { readerLoop(); });
  if (awaitPreface()) serveLoop();
  shutDown();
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
      logLine("http2: server: error reading preface from client " + info_.remoteAddr + ": " + readError_.text());
    }
    return false;
  }
  return true;
}

void ServerConnection::serveLoop() {
  const Clock::time_point firstFrameDeadline = Clock::now() + kFirstFrameTimeout;
  for (;;) {
    wake_.reset();
    if (inboundReady_) {
      idleBuffersReleased_ = false;
      handleBufferedFrames();
      inboundReady_ = false;
      if (!readMore_.isSet()) readMore_.set();
    }
    takeHandlerQueues();
    sendData();
    if (!draining_.empty()) expireDraining(Clock::now());
    freeRetired();
    if (ended_) return;
    if (readFailed_ || writeFailed_) return;
    if (forcedCloseArmed_ && Clock::now() >= forcedCloseAt_) return;
    if (goingAway_ && openClientStreams_ == 0 && !writerRunning_ && out_.empty()) return;
    if (!out_.empty()) startWriter();

    Clock::time_point deadline = Clock::time_point::max();
    if (!sawFirstFrame_) deadline = firstFrameDeadline;
    if (forcedCloseArmed_) deadline = std::min(deadline, forcedCloseAt_);
    if (!draining_.empty()) deadline = std::min(deadline, draining_.front()->drainUntil);
    if (deadline == Clock::time_point::max()) {
      const bool idle = streams_.empty() && !writerRunning_ && runningHandlers_ == 0;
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
      wake_.wait();
      continue;
    }
    Clock::time_point now = Clock::now();
    if (now < deadline) (void)wake_.waitFor(deadline - now);
    if (!sawFirstFrame_ && !inboundReady_ && Clock::now() >= firstFrameDeadline) {
      logLine("timeout waiting for SETTINGS frames from " + info_.remoteAddr);
      return;
    }
  }
}

void ServerConnection::shutDown() {
  closing_ = true;
  stream_.close();
  // Every open stream's body and request fail; handlers waiting on a write
  // are released with an error.
  std::vector<StreamRecord*> open;
  for (auto& [id, record] : streams_) open.push_back(record);
  for (StreamRecord* r : open) closeStream(*r);
  for (StreamRecord* r : waitingHandlers_) r->waitingForSlot = false;
  waitingHandlers_.clear();
  stopReading_ = true;
  if (!readMore_.isSet()) readMore_.set();
  while (readerRunning_ || writerRunning_ || runningHandlers_ > 0) {
    wake_.reset();
    takeHandlerQueues();
    for (StreamRecord* r : sendingData_) {
      r->sendingData = false;
      complete(*r, support::Error("http2: client disconnected"));
    }
    sendingData_.clear();
    freeRetired();
    if (readerRunning_ || writerRunning_ || runningHandlers_ > 0) wake_.wait();
  }
  takeHandlerQueues();
  freeRetired();
}

// --- reader task ---

bool ServerConnection::completeFrameBuffered() const {
  size_t have = inEnd_ - inStart_;
  if (have < kFrameHeaderSize) return false;
  FrameHeader h = parseFrameHeader(in_.data() + inStart_);
  return h.length > kMaxReadFrameSize || have >= kFrameHeaderSize + h.length;
}

bool ServerConnection::fillInput(size_t want) {
  if (inStart_ == inEnd_ && want <= kConnectionBufferSize) {
    // Nothing buffered: wait with a small buffer on this stack, so that an
    // idle connection holds no input buffer; the pooled one is taken back
    // once bytes have come.
    inStart_ = inEnd_ = 0;
    if (in_.capacity() > 0) returnConnectionBuffer(std::move(in_));
    in_ = std::string();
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
  if (in_.size() - inStart_ < want) {
    in_.erase(0, inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
    if (in_.size() < want) in_.resize(want);
  } else if (in_.size() - inEnd_ < 512 && inStart_ > 0) {
    in_.erase(0, inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  support::Result<size_t> n = stream_.read(in_.data() + inEnd_, in_.size() - inEnd_);
  if (!n || *n == 0) {
    readError_ = n ? support::Error(inEnd_ > inStart_ ? "unexpected EOF" : "EOF", support::ErrorCode::kEndOfInput)
                   : n.error();
    return false;
  }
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

  while (prefaceRead_ && !stopReading_) {
    if (completeFrameBuffered()) {
      inboundReady_ = true;
      wakeLoop();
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
  wakeLoop();
}

// --- writer task ---

void ServerConnection::startWriter() {
  if (writerRunning_ || out_.empty() || writeFailed_) return;
  writerRunning_ = true;
  spawn([this] { writerLoop(); });
}

void ServerConnection::writerLoop() {
  while (!out_.empty() && !writeFailed_) {
    sending_.swap(out_);
    out_.clear();
    queuedControlFrames_ = 0;
    const bool linger = lingerAfterWrite_;
    lingerAfterWrite_ = false;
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
  wakeLoop();
}

// --- handlers ---

void ServerConnection::scheduleHandler(StreamRecord* r) {
  if (runningHandlers_ < kMaxConcurrentStreams) {
    ++runningHandlers_;
    r->handlerStarted = true;
    r->handlerRunning = true;
    spawn([this, r] { runHandler(r); });
    return;
  }
  if (waitingHandlers_.size() > kMaxWaitingHandlers) {
    connectionError(ErrorCode::enhanceYourCalm);
    closeStream(*r);
    return;
  }
  r->waitingForSlot = true;
  waitingHandlers_.push_back(r);
}

void ServerConnection::startWaitingHandlers() {
  size_t i = 0;
  for (; i < waitingHandlers_.size(); ++i) {
    StreamRecord* r = waitingHandlers_[i];
    if (!r->inTable) {  // reset before its handler could start
      r->waitingForSlot = false;
      continue;
    }
    if (runningHandlers_ >= kMaxConcurrentStreams) break;
    r->waitingForSlot = false;
    scheduleHandler(r);
  }
  waitingHandlers_.erase(waitingHandlers_.begin(), waitingHandlers_.begin() + static_cast<ptrdiff_t>(i));
}

void ServerConnection::runHandler(StreamRecord* r) {
  if (!r->inTable) {
    // Reset before its task started: nobody waits for the response.
    finishedHandlers_.push_back(r);
    wakeLoop();
    return;
  }
  bool panicked = false;
  switch (r->answer) {
    case FixedAnswer::none:
      panicked = !callHandler(router_, r->writer, r->request, "http2");
      break;
    case FixedAnswer::headerListTooLarge:
      r->writer.writeHeader(431);
      (void)r->writer.write(kHeaderListTooLarge);
      break;
    case FixedAnswer::badRequest:
      errorAnswer(r->writer, r->badRequestText, 400);
      break;
  }
  r->cancel.cancelled = true;
  if (panicked || !r->writer.finish()) failedResponses_.push_back(r);
  finishedHandlers_.push_back(r);
  wakeLoop();
}

support::Status ServerConnection::submit(StreamRecord& r, PendingWrite write) {
  if (closing_ || !r.inTable) return support::Error("http2: stream closed");
  r.write = write;
  writeRequests_.push_back(&r);
  wakeLoop();
  while (!r.write.done) {
    r.writeDone.wait();
    r.writeDone.reset();
  }
  r.write.kind = PendingWrite::Kind::none;
  return r.write.result;
}

void ServerConnection::complete(StreamRecord& r, support::Status result) {
  if (r.write.kind == PendingWrite::Kind::none || r.write.done) return;
  r.write.done = true;
  r.write.result = std::move(result);
  if (!r.writeDone.isSet()) r.writeDone.set();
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
    size_t n = r->pendingRefund;
    r->pendingRefund = 0;
    if (n == 0) continue;
    refundConnection(n);
    if (r->inTable && r->state != StreamState::halfClosedRemote) refundStream(*r, n);
  }
  refunds_.clear();

  for (StreamRecord* r : continues_) {
    if (!r->inTable || r->headersSent || r->continueSent || closing_) continue;
    r->continueSent = true;
    const HeaderField status[] = {{":status", "100"}};
    encoded_.clear();
    if (!encoder_.encode(status, 1, encoded_)) return failConnection("http2: header encoding failed");
    appendHeaderBlock(out_, r->id, encoded_, false);
  }
  continues_.clear();

  for (size_t i = 0; i < writeRequests_.size(); ++i) {
    StreamRecord* r = writeRequests_[i];
    if (!r->inTable || closing_) {
      complete(*r, support::Error("http2: stream closed"));
      continue;
    }
    if (r->state == StreamState::open && (r->write.endStream || r->write.kind == PendingWrite::Kind::headers)) {
      startDraining(*r);  // the answer waits for the end of the body
      continue;
    }
    takeWrite(*r);
  }
  writeRequests_.clear();

  for (StreamRecord* r : failedResponses_) {
    if (r->inTable) resetStream(r->id, ErrorCode::internalError);
  }
  failedResponses_.clear();

  if (!finishedHandlers_.empty()) {
    for (StreamRecord* r : finishedHandlers_) {
      r->handlerRunning = false;
      if (!r->slotGivenBack) --runningHandlers_;
      if (!r->inTable && !r->retired) {
        r->retired = true;
        retired_.push_back(r);
      }
    }
    finishedHandlers_.clear();
    if (!closing_) startWaitingHandlers();
  }
}

void ServerConnection::takeWrite(StreamRecord& r) {
  if (r.write.kind == PendingWrite::Kind::headers) {
    sendHeaders(r);
  } else if (!r.sendingData) {
    r.sendingData = true;
    sendingData_.push_back(&r);
  }
}

void ServerConnection::sendHeaders(StreamRecord& r) {
  encoded_.clear();
  if (!encoder_.encode(r.write.fields, r.write.count, encoded_)) {
    complete(r, support::Error("http2: header encoding failed"));
    return failConnection("http2: header encoding failed");
  }
  const bool bodyFollows = !r.write.data.empty();
  appendHeaderBlock(out_, r.id, encoded_, r.write.endStream && !bodyFollows);
  r.headersSent = true;
  if (bodyFollows) {
    // The body goes out as DATA frames right behind the header block.
    r.write.kind = PendingWrite::Kind::data;
    r.sendingData = true;
    sendingData_.push_back(&r);
    return;
  }
  const bool end = r.write.endStream;
  complete(r, {});
  if (end) endStreamSent(r);
}

void ServerConnection::sendData() {
  // Streams take turns; each sends what its windows and the output allow.
  size_t kept = 0;
  for (size_t i = 0; i < sendingData_.size(); ++i) {
    StreamRecord* r = sendingData_[i];
    if (!r->inTable) {
      r->sendingData = false;
      complete(*r, support::Error("http2: stream closed"));
      continue;
    }
    if (sendDataOf(*r)) {
      r->sendingData = false;
      continue;
    }
    sendingData_[kept++] = r;
  }
  sendingData_.resize(kept);
}

bool ServerConnection::sendDataOf(StreamRecord& r) {
  PendingWrite& w = r.write;
  // Body bytes come in bursts up to the high-water mark: one allocation of
  // that size, kept until the connection is idle (growing step by step would
  // map and unmap large blocks again and again).
  if (out_.capacity() < kOutputHighWater + kMaxDataChunk) out_.reserve(kOutputHighWater + kMaxDataChunk);
  while (!w.data.empty()) {
    if (out_.size() >= kOutputHighWater) return false;
    int64_t allowed = std::min<int64_t>({static_cast<int64_t>(w.data.size()), peerMaxFrameSize_,
                                          static_cast<int64_t>(kMaxDataChunk), r.sendWindow,
                                          connSendWindow_});
    if (allowed <= 0) return false;
    std::string_view chunk = w.data.substr(0, static_cast<size_t>(allowed));
    w.data.remove_prefix(chunk.size());
    const bool end = w.endStream && w.data.empty();
    appendData(out_, r.id, chunk, end);
    r.sendWindow -= allowed;
    connSendWindow_ -= allowed;
    if (end) {
      complete(r, {});
      endStreamSent(r);
      return true;
    }
  }
  if (w.endStream) {
    appendData(out_, r.id, {}, true);
    complete(r, {});
    endStreamSent(r);
    return true;
  }
  complete(r, {});
  return true;
}

void ServerConnection::endStreamSent(StreamRecord& r) {
  if (r.state == StreamState::halfClosedRemote) {
    closeStream(r);
  } else if (r.state == StreamState::open) {
    startDraining(r);
  }
}

void ServerConnection::startDraining(StreamRecord& r) {
  // Common clients stop sending their body once an answer starts, and then
  // fail when the stream is reset or wait for ever: the rest of the body is
  // taken and discarded first, and the answer goes out after the client's
  // END_STREAM.
  r.state = StreamState::halfClosedLocal;
  --openClientStreams_;
  if (r.write.endStream) {
    // The handler is done and waits only for the client: its slot goes to the next one.
    r.slotGivenBack = true;
    --runningHandlers_;
    if (!closing_) startWaitingHandlers();
  }
  r.drainUntil = Clock::now() + kMaxDrainTime;
  if (size_t unread = r.body.discard(); unread > 0) {
    refundConnection(unread);
    refundStream(r, unread);
  }
  // As over HTTP/1.x, a body left unread when the answer starts is not read any more.
  r.body.fail(support::Error("http2: request body closed", support::ErrorCode::kClosed));
  draining_.push_back(&r);
  if (draining_.size() > kMaxConcurrentStreams) expireDraining(Clock::time_point::max());
}

void ServerConnection::endDraining(StreamRecord& r, bool clientEnded) {
  if (!clientEnded) return resetStream(r.id, ErrorCode::noError);
  r.state = StreamState::halfClosedRemote;
  ++openClientStreams_;  // until its answer is sent
  if (r.write.kind != PendingWrite::Kind::none && !r.write.done) takeWrite(r);
}

// Ends the draining streams whose time is up (with `now` past every
// deadline: the oldest one, to make room).
void ServerConnection::expireDraining(Clock::time_point now) {
  size_t done = 0;
  const bool makeRoom = now == Clock::time_point::max();
  for (; done < draining_.size(); ++done) {
    StreamRecord* r = draining_[done];
    if (r->inTable && r->state == StreamState::halfClosedLocal) {
      if (!makeRoom && r->drainUntil > now) break;
      endDraining(*r, false);
      if (makeRoom) {
        ++done;
        break;
      }
    }
  }
  draining_.erase(draining_.begin(), draining_.begin() + static_cast<ptrdiff_t>(done));
}

void ServerConnection::freeRetired() {
  size_t kept = 0;
  for (StreamRecord* r : retired_) {
    if (r->handlerRunning || r->waitingForSlot || r->sendingData || r->queuedForRefund) {
      retired_[kept++] = r;
      continue;
    }
    delete r;
  }
  retired_.resize(kept);
}

void ServerConnection::releaseIdleBuffers() {
  // An idle connection keeps no output buffers, queues or encoder table;
  // the next burst allocates again.
  if (out_.empty() && out_.capacity() > 0) std::string().swap(out_);
  if (sending_.capacity() > 0) std::string().swap(sending_);
  if (encoded_.capacity() > 0) std::string().swap(encoded_);
  encoder_.releaseTable();
  for (auto* queue : {&writeRequests_, &refunds_, &continues_, &finishedHandlers_, &failedResponses_, &sendingData_,
                      &waitingHandlers_, &retired_}) {
    if (queue->empty() && queue->capacity() > 0) std::vector<StreamRecord*>().swap(*queue);
  }
}

void ServerConnection::failConnection(const std::string& text) {
  logLine("http2: server closing client connection: " + text);
  ended_ = true;
}

void serveHttp2(Stream& stream, const ConnectionInfo& info, Router& router) {
  ServerConnection connection(stream, info, router);
  connection.serve();
}

}  // namespace https::http2
