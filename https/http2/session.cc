// The session's handler side: starting handlers within the 250 slots, the
// writes they hand over, sending body bytes within the windows, the streams
// whose answer waits for the end of their body, and freeing stream records.
#include "https/http2/session.h"

#include <algorithm>

#include "https/http2/held_header_bytes.h"
#include "https/runtime/logger.h"

namespace https::http2 {

Session::Session(SessionOwner& owner, StreamPort& port, const ConnectionInfo& info)
    : owner_(owner), port_(port), info_(info) {}

Session::~Session() {
  // close() closed every stream; the owner waited for every handler.
  freeRetired();
}

void Session::start() {
  appendSettings(out_, {{static_cast<uint16_t>(SettingId::maxFrameSize), kMaxReadFrameSize},
                        {static_cast<uint16_t>(SettingId::maxConcurrentStreams), kMaxConcurrentStreams},
                        {static_cast<uint16_t>(SettingId::maxHeaderListSize), kMaxHeaderListSize}});
  unackedSettings_ = 1;
}

void Session::outputTaken() {
  out_.clear();
  queuedControlFrames_ = 0;
  if (sealedAt_ != kNotSealed) sealedAt_ = 0;
}

void Session::sealOutput() {
  if (sealedAt_ != kNotSealed && out_.size() > sealedAt_) out_.resize(sealedAt_);
}

bool Session::takeLinger() {
  const bool linger = lingerAfterOutput_;
  lingerAfterOutput_ = false;
  return linger;
}

std::optional<Session::Clock::time_point> Session::deadline() const {
  std::optional<Clock::time_point> at;
  if (forcedCloseArmed_) at = forcedCloseAt_;
  if (!draining_.empty()) {
    const Clock::time_point drain = draining_.front()->drainUntil;
    at = at ? std::min(*at, drain) : drain;
  }
  return at;
}

size_t Session::streamRecordsHeld() const { return streams_.size() + retired_.size(); }

void Session::fail(const std::string& text) {
  logLine("http2: server closing client connection: " + text);
  failed_ = true;
}

// --- handlers ---

void Session::scheduleHandler(StreamRecord& r) {
  if (runningHandlers_ < kMaxConcurrentStreams) {
    ++runningHandlers_;
    r.handlerRunning = true;
    owner_.startHandler(r);
    return;
  }
  if (waitingHandlers_.size() > kMaxWaitingHandlers) {
    connectionError(ErrorCode::enhanceYourCalm);
    closeStream(r);
    return;
  }
  r.waitingForSlot = true;
  waitingHandlers_.push_back(&r);
}

void Session::startWaitingHandlers() {
  size_t i = 0;
  for (; i < waitingHandlers_.size(); ++i) {
    StreamRecord* r = waitingHandlers_[i];
    if (!r->inTable) {  // reset before its handler could start
      r->waitingForSlot = false;
      continue;
    }
    if (runningHandlers_ >= kMaxConcurrentStreams) break;
    r->waitingForSlot = false;
    scheduleHandler(*r);
  }
  waitingHandlers_.erase(waitingHandlers_.begin(), waitingHandlers_.begin() + static_cast<ptrdiff_t>(i));
}

void Session::handlerFinished(StreamRecord& r, bool failed) {
  if (failed && r.inTable) resetStream(r.id, ErrorCode::internalError);
  r.handlerRunning = false;
  if (!r.slotGivenBack) --runningHandlers_;
  if (!r.inTable) retire(r);
  if (!closing_) startWaitingHandlers();
  sealOutput();
}

void Session::bodyConsumed(StreamRecord& r, size_t n) {
  if (n == 0) return;
  refundConnection(n);
  if (r.inTable && r.state != StreamState::halfClosedRemote) refundStream(r, n);
  sealOutput();
}

void Session::continueBeforeBody(StreamRecord& r) {
  if (!r.inTable || r.headersSent || r.continueSent || closing_) return;
  r.continueSent = true;
  const HeaderField status[] = {{":status", "100"}};
  encoded_.clear();
  if (!encoder_.encode(status, 1, encoded_)) return fail("http2: header encoding failed");
  appendHeaderBlock(out_, r.id, encoded_, false);
  sealOutput();
}

void Session::submitWrite(StreamRecord& r, Clock::time_point now) {
  now_ = now;
  if (!r.inTable || closing_) {
    complete(r, support::Error("http2: stream closed"));
  } else if (r.state == StreamState::open && !r.body.awaitsContinue() &&
             (r.write.endStream || r.write.kind == PendingWrite::Kind::headers)) {
    startDraining(r, now);  // the answer waits for the end of the body
  } else {
    takeWrite(r);
    // Its body bytes go out now, in turn with the other streams' (as the
    // next advance() would send them), so that a write the windows and the
    // output allow is done when this returns.
    if (r.sendingData) sendData();
  }
  sealOutput();
}

void Session::complete(StreamRecord& r, support::Status result) {
  if (r.write.kind == PendingWrite::Kind::none || r.write.done) return;
  r.write.done = true;
  r.write.result = std::move(result);
  owner_.wakeWriter(r);
}

// --- sending ---

void Session::takeWrite(StreamRecord& r) {
  if (r.write.kind == PendingWrite::Kind::headers) {
    sendHeaders(r);
  } else if (!r.sendingData) {
    r.sendingData = true;
    sendingData_.push_back(&r);
  }
}

void Session::sendHeaders(StreamRecord& r) {
  encoded_.clear();
  if (!encoder_.encode(r.write.fields, r.write.count, encoded_)) {
    complete(r, support::Error("http2: header encoding failed"));
    return fail("http2: header encoding failed");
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

void Session::advance(Clock::time_point now) {
  now_ = now;
  if (closing_) {
    for (StreamRecord* r : sendingData_) {
      r->sendingData = false;
      complete(*r, support::Error("http2: client disconnected"));
    }
    sendingData_.clear();
  } else {
    sendData();
    if (!draining_.empty()) expireDraining(now);
  }
  freeRetired();
  sealOutput();
}

void Session::sendData() {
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

bool Session::sendDataOf(StreamRecord& r) {
  PendingWrite& w = r.write;
  // Body bytes come in bursts up to the high-water mark: one allocation of
  // that size, kept until the connection is idle (growing step by step would
  // map and unmap large blocks again and again).
  if (out_.capacity() < kOutputHighWater + kMaxDataChunk) out_.reserve(kOutputHighWater + kMaxDataChunk);
  while (!w.data.empty()) {
    if (out_.size() >= kOutputHighWater) return false;
    int64_t allowed = std::min<int64_t>({static_cast<int64_t>(w.data.size()), peerMaxFrameSize_,
                                         static_cast<int64_t>(kMaxDataChunk), r.sendWindow, connSendWindow_});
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

void Session::endStreamSent(StreamRecord& r) {
  if (r.state == StreamState::halfClosedRemote) return closeStream(r);
  // Still open: a client that waits for "100 Continue" (which never came)
  // before it sends its body is told not to send it.
  if (r.state == StreamState::open) resetStream(r.id, ErrorCode::noError);
}

// --- answers that wait for the end of their body ---

void Session::startDraining(StreamRecord& r, Clock::time_point now) {
  // Common clients stop sending their body once an answer starts, and then
  // fail when the stream is reset or wait for ever: the rest of the body is
  // taken and discarded first, and the answer goes out after the client's
  // END_STREAM.
  r.moveTo(StreamState::draining);
  --openClientStreams_;
  if (r.write.endStream) {
    // The handler is done and waits only for the client: its slot goes to the next one.
    r.slotGivenBack = true;
    --runningHandlers_;
    if (!closing_) startWaitingHandlers();
  }
  r.drainUntil = now + kMaxDrainTime;
  if (size_t unread = r.body.discard(); unread > 0) {
    refundConnection(unread);
    refundStream(r, unread);
  }
  // As over HTTP/1.x, a body left unread when the answer starts is not read any more.
  r.body.fail(support::Error("http2: request body closed", support::ErrorCode::kClosed));
  draining_.push_back(&r);
  if (draining_.size() > kMaxConcurrentStreams) expireDraining(Clock::time_point::max());
}

void Session::endDraining(StreamRecord& r, bool clientEnded) {
  if (!clientEnded) return resetStream(r.id, ErrorCode::noError);
  r.moveTo(StreamState::halfClosedRemote);
  ++openClientStreams_;  // until its answer is sent
  if (r.write.kind != PendingWrite::Kind::none && !r.write.done) takeWrite(r);
}

// Ends the draining streams whose time is up (with `now` past every
// deadline: the oldest one, to make room).
void Session::expireDraining(Clock::time_point now) {
  size_t done = 0;
  const bool makeRoom = now == Clock::time_point::max();
  for (; done < draining_.size(); ++done) {
    StreamRecord* r = draining_[done];
    if (r->inTable && r->state == StreamState::draining) {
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

// --- the end ---

void Session::close() {
  closing_ = true;
  stopReading_ = true;
  // Every open stream's body and request fail; handlers waiting on a write
  // are released with an error.
  std::vector<StreamRecord*> open;
  for (const auto& [id, record] : streams_) open.push_back(record);
  for (StreamRecord* r : open) closeStream(*r);
  for (StreamRecord* r : waitingHandlers_) r->waitingForSlot = false;
  waitingHandlers_.clear();
  draining_.clear();
  advance(now_);
}

void Session::retire(StreamRecord& r) {
  if (r.retired) return;
  r.retired = true;
  retired_.push_back(&r);
}

void Session::freeRetired() {
  size_t kept = 0;
  for (StreamRecord* r : retired_) {
    if (r->handlerRunning || r->waitingForSlot || r->sendingData || r->queuedForRefund) {
      retired_[kept++] = r;
      continue;
    }
    heldHeaderBytes_ -= r->headerBytes;
    giveBackProcessHeaderBytes(r->headerBytes);
    records_.free(r);
  }
  retired_.resize(kept);
}

void Session::releaseIdleMemory() {
  // An idle connection keeps no output buffers, lists or encoder table; the
  // next burst allocates again.
  if (out_.empty() && out_.capacity() > 0) std::string().swap(out_);
  if (encoded_.capacity() > 0) std::string().swap(encoded_);
  encoder_.releaseTable();
  decoder_.releaseFieldBuffers();
  records_.release();
  streams_.release();
  for (auto* list : {&sendingData_, &waitingHandlers_, &retired_, &draining_}) {
    if (list->empty() && list->capacity() > 0) std::vector<StreamRecord*>().swap(*list);
  }
}

}  // namespace https::http2
