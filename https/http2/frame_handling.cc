// The session's rules for each frame the client sends, and the errors and
// control frames they lead to.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "https/http2/held_header_bytes.h"
#include "https/http2/session.h"
#include "https/runtime/logger.h"
#include "support/number_text.h"
#include "support/quote.h"

namespace https::http2 {
namespace {

// Fields that may not come as trailers: framing, routing, authentication
// and the like.
bool isValidTrailer(std::string_view canonicalName) {
  static constexpr std::string_view kForbidden[] = {"Authorization",
                                                    "Cache-Control",
                                                    "Connection",
                                                    "Content-Encoding",
                                                    "Content-Length",
                                                    "Content-Range",
                                                    "Content-Type",
                                                    "Expect",
                                                    "Host",
                                                    "Keep-Alive",
                                                    "Max-Forwards",
                                                    "Pragma",
                                                    "Proxy-Authenticate",
                                                    "Proxy-Authorization",
                                                    "Proxy-Connection",
                                                    "Range",
                                                    "Realm",
                                                    "Te",
                                                    "Trailer",
                                                    "Transfer-Encoding",
                                                    "Www-Authenticate"};
  if (canonicalName.starts_with("If-")) return false;
  for (std::string_view f : kForbidden) {
    if (canonicalName == f) return false;
  }
  return true;
}

}  // namespace

StreamRecord* Session::findOpen(uint32_t id) const { return streams_.find(id); }

const StreamRecord* Session::find(uint32_t id) const { return findOpen(id); }

// A stream the client has not opened yet: odd IDs above the highest seen,
// and every even ID (the server never pushes).
bool Session::isIdle(uint32_t id) const {
  if (findOpen(id) != nullptr) return false;
  if (id % 2 == 1) return id > maxClientStreamId_;
  return true;
}

size_t Session::receive(std::string_view buffered, Clock::time_point now) {
  now_ = now;
  size_t used = 0;
  while (!failed_ && !stopReading_) {
    const size_t have = buffered.size() - used;
    if (have < kFrameHeaderSize) break;
    FrameHeader h = parseFrameHeader(buffered.data() + used);
    if (h.length > kMaxReadFrameSize) {
      goAway(ErrorCode::frameSizeError);
      stopReading_ = true;
      break;
    }
    if (have < kFrameHeaderSize + h.length) break;
    handleFrame(h, buffered.substr(used + kFrameHeaderSize, h.length));
    used += kFrameHeaderSize + h.length;
  }
  sealOutput();
  return used;
}

void Session::handleFrame(const FrameHeader& h, std::string_view payload) {
  sawFirstFrame_ = true;
  if (std::optional<ErrorCode> e = headerReader_.orderError(h)) return connectionError(*e);
  // Any first frame but SETTINGS ends the connection, whatever its content.
  if (!sawSettings_) {
    if (h.type != static_cast<uint8_t>(FrameType::settings)) return connectionError(ErrorCode::protocolError);
    sawSettings_ = true;
  }
  auto parsed = parseFrame(h, payload);
  if (auto* error = std::get_if<FrameError>(&parsed)) {
    if (error->scope == FrameError::Scope::connection) return connectionError(error->code);
    return resetStream(h.streamId, error->code);
  }
  const FramePayload& frame = std::get<ParsedFrame>(parsed).payload;

  // Frames that cost work and carry nothing, one after another.
  bool empty = false;
  if (auto* d = std::get_if<DataFrame>(&frame)) empty = h.length == 0 && !d->endStream;
  if (auto* f = std::get_if<HeadersFrame>(&frame)) empty = f->fragment.empty() && !f->endHeaders;
  if (auto* c = std::get_if<ContinuationFrame>(&frame)) empty = c->fragment.empty() && !c->endHeaders;
  if (!empty) {
    emptyFramesInARow_ = 0;
  } else if (++emptyFramesInARow_ > kMaxEmptyFramesInARow) {
    return connectionError(ErrorCode::enhanceYourCalm);
  }

  if (auto* f = std::get_if<SettingsFrame>(&frame)) return onSettings(*f);
  if (auto* f = std::get_if<HeadersFrame>(&frame)) return onHeaders(h, *f);
  if (auto* f = std::get_if<ContinuationFrame>(&frame)) return onContinuation(*f, h.length);
  if (auto* f = std::get_if<DataFrame>(&frame)) return onData(h, *f);
  if (auto* f = std::get_if<WindowUpdateFrame>(&frame)) return onWindowUpdate(h, *f);
  if (auto* f = std::get_if<RstStreamFrame>(&frame)) return onRstStream(h, *f);
  if (auto* f = std::get_if<PriorityFrame>(&frame)) return onPriority(h, *f);
  if (auto* f = std::get_if<PingFrame>(&frame)) return onPing(*f);
  if (auto* f = std::get_if<GoAwayFrame>(&frame)) return onGoAway(*f);
  if (std::holds_alternative<PushPromiseFrame>(frame)) return connectionError(ErrorCode::protocolError);
  // Unknown frame types are ignored.
}

void Session::onSettings(const SettingsFrame& f) {
  if (f.ack) {
    if (unackedSettings_ == 0) return connectionError(ErrorCode::protocolError);
    --unackedSettings_;
    return;
  }
  const int64_t initialBefore = initialSendWindow_;
  std::optional<int64_t> largestWindow;  // over the open streams, found at the first window entry
  for (size_t i = 0; i < f.count(); ++i) {
    Setting s = f.at(i);
    switch (static_cast<SettingId>(s.id)) {
      case SettingId::headerTableSize: (void)encoder_.setTableSize(s.value); break;
      case SettingId::enablePush:
        if (s.value > 1) return connectionError(ErrorCode::protocolError);
        break;                                      // the server never pushes
      case SettingId::maxConcurrentStreams: break;  // the server never opens streams
      case SettingId::initialWindowSize: {
        if (s.value > kMaxWindow) return connectionError(ErrorCode::flowControlError);
        // Every open stream's window moves by the difference to the initial
        // window before this frame; the largest one tells whether any would
        // overflow at this entry. The windows move once, after the frame.
        if (!largestWindow) largestWindow = largestStreamSendWindow();
        if (*largestWindow + static_cast<int64_t>(s.value) - initialBefore > kMaxWindow) {
          return connectionError(ErrorCode::flowControlError);
        }
        initialSendWindow_ = s.value;
        break;
      }
      case SettingId::maxFrameSize:
        if (s.value < kDefaultMaxFrameSize || s.value > 16777215)
          return connectionError(ErrorCode::protocolError);
        peerMaxFrameSize_ = s.value;
        break;
      case SettingId::maxHeaderListSize: break;  // response header blocks are the handlers' own
      default: break;                            // unknown identifiers are ignored
    }
  }
  if (const int64_t growth = initialSendWindow_ - initialBefore; growth != 0) {
    for (const auto& [id, r] : streams_) r->sendWindow += growth;
  }
  appendSettingsAck(out_);
  queuedControlFrame();
}

int64_t Session::largestStreamSendWindow() const {
  int64_t largest = INT64_MIN / 2;  // no stream: nothing can overflow
  for (const auto& [id, r] : streams_) largest = std::max(largest, r->sendWindow);
  return largest;
}

void Session::onHeaders(const FrameHeader& h, const HeadersFrame& f) {
  blockEndsStream_ = f.endStream;
  blockPriority_ = f.priority;
  // A block that opens a stream keeps its fields only while they fit the
  // held header bytes' bounds; past them it is decoded (for the table) but
  // not stored, and the stream is refused.
  headerReader_.setStoreLimit(
      findOpen(h.streamId) != nullptr
          ? SIZE_MAX
          : std::min(kMaxConnectionHeaderBytes - heldHeaderBytes_, processHeaderBytesRoom()));
  switch (headerReader_.begin(decoder_, h.streamId, f.fragment, f.endHeaders, h.length)) {
    case HeaderBlockReader::Step::more: return;
    case HeaderBlockReader::Step::failed: return connectionError(headerReader_.failure());
    case HeaderBlockReader::Step::complete: return onHeaderBlock(h.streamId, blockEndsStream_);
  }
}

void Session::onContinuation(const ContinuationFrame& f, size_t length) {
  uint32_t id = headerReader_.streamId();
  switch (headerReader_.next(decoder_, f.fragment, f.endHeaders, length)) {
    case HeaderBlockReader::Step::more: return;
    case HeaderBlockReader::Step::failed: return connectionError(headerReader_.failure());
    case HeaderBlockReader::Step::complete: return onHeaderBlock(id, blockEndsStream_);
  }
}

void Session::onHeaderBlock(uint32_t id, bool endStream) {
  DecodedHeaders& decoded = headerReader_.headers();
  // Streams already open may finish while going away, trailers included;
  // only new streams are ignored. (No even stream is ever in the table.)
  if (StreamRecord* existing = findOpen(id)) return onTrailers(*existing, endStream);
  if (goingAway_) return;
  if (id % 2 == 0) return connectionError(ErrorCode::protocolError);
  if (id <= maxClientStreamId_) return connectionError(ErrorCode::protocolError);
  maxClientStreamId_ = id;
  if (openClientStreams_ + 1 > kMaxConcurrentStreams) {
    // A client may open more before it has seen the server's limit.
    return resetStream(id, unackedSettings_ > 0 ? ErrorCode::refusedStream : ErrorCode::protocolError);
  }
  // Fields that would take the connection or the process past its bound of
  // held header bytes are not kept; the client may send the request again.
  const size_t headerBytes = decoded.storedBytes;
  if (decoded.pastStoreLimit || heldHeaderBytes_ + headerBytes > kMaxConnectionHeaderBytes ||
      !takeProcessHeaderBytes(headerBytes)) {
    return resetStream(id, ErrorCode::refusedStream);
  }
  heldHeaderBytes_ += headerBytes;

  StreamRecord* r = records_.make(port_, id, decoded.method == "HEAD");
  r->headerBytes = headerBytes;
  streams_.insert(id, r);
  ++openClientStreams_;
  if (endStream) r->moveTo(StreamState::halfClosedRemote);
  r->sendWindow = initialSendWindow_;
  // Priority is not used for sending; only a stream depending on itself is refused.
  if (blockPriority_ && blockPriority_->dependency == id) return resetStream(id, ErrorCode::protocolError);

  RequestFacts facts;
  if (decoded.malformed) return resetStream(id, ErrorCode::protocolError);
  if (!buildRequest(decoded, !endStream, info_, r->request, facts))
    return resetStream(id, ErrorCode::protocolError);
  r->hasBody = !endStream;
  r->request.body = r->hasBody ? static_cast<Body*>(&r->body) : &emptyBody_;
  r->request.cancel = &r->cancel;
  r->declaredBodyBytes = r->hasBody ? r->request.contentLength : -1;
  if (facts.needsContinue && r->hasBody) r->body.expectContinue();
  r->answer = facts.answer;
  r->badRequestText = std::move(facts.badRequestText);
  scheduleHandler(*r);
}

void Session::onTrailers(StreamRecord& r, bool endStream) {
  if (r.gotTrailers) return connectionError(ErrorCode::protocolError);
  if (r.state == StreamState::draining) {
    // The end of a body being discarded.
    if (!endStream) return resetStream(r.id, ErrorCode::protocolError);
    return endDraining(r, true);
  }
  if (r.state != StreamState::open) return resetStream(r.id, ErrorCode::streamClosed);
  r.gotTrailers = true;
  DecodedHeaders& decoded = headerReader_.headers();
  if (!endStream || decoded.malformed || decoded.hasPseudo)
    return resetStream(r.id, ErrorCode::protocolError);
  for (auto& [name, values] : decoded.fields.fields()) {
    if (!isValidTrailer(name)) return resetStream(r.id, ErrorCode::protocolError);
  }
  endOfRequestBody(r);
}

void Session::endOfRequestBody(StreamRecord& r) {
  if (r.declaredBodyBytes != -1 && r.declaredBodyBytes != r.bodyBytes) {
    r.body.fail(support::Error("request declared a Content-Length of " + support::decimal(r.declaredBodyBytes) +
                               " but only wrote " + support::decimal(r.bodyBytes) + " bytes"));
  } else {
    r.body.end();
  }
  r.moveTo(StreamState::halfClosedRemote);
}

void Session::onData(const FrameHeader& h, const DataFrame& f) {
  if (goingAway_ && goAwayCode_ != ErrorCode::noError) return;
  const uint32_t id = h.streamId;
  if (isIdle(id)) return connectionError(ErrorCode::protocolError);
  StreamRecord* r = findOpen(id);
  const int64_t length = h.length;  // padding included: it counts against the windows
  if (r != nullptr && r->state == StreamState::draining) return onDrainedData(*r, f, length);
  if (r == nullptr || r->state != StreamState::open || r->gotTrailers) {
    if (connRecvWindow_ < length) return resetStream(id, ErrorCode::flowControlError);
    connRecvWindow_ -= length;
    refundConnection(static_cast<uint64_t>(length));
    return resetStream(id, ErrorCode::streamClosed);
  }
  if (r->declaredBodyBytes != -1 &&
      r->bodyBytes + static_cast<int64_t>(f.data.size()) > r->declaredBodyBytes) {
    r->body.fail(support::Error("sender tried to send more than declared Content-Length of " +
                                support::decimal(r->declaredBodyBytes) + " bytes"));
    // The frame is not taken: its bytes count against neither window.
    return resetStream(id, ErrorCode::streamClosed);
  }
  if (length > 0) {
    if (length > std::min(r->recvWindow, connRecvWindow_))
      return resetStream(id, ErrorCode::flowControlError);
    r->recvWindow -= length;
    connRecvWindow_ -= length;
    if (!f.data.empty()) {
      r->bodyBytes += static_cast<int64_t>(f.data.size());
      if (!r->body.append(f.data)) refundConnection(f.data.size());  // the handler closed the body
    }
    const uint64_t padding = static_cast<uint64_t>(length) - f.data.size();
    if (padding > 0) {
      refundConnection(padding);
      refundStream(*r, padding);
    }
  }
  if (f.endStream) endOfRequestBody(*r);
}

void Session::onDrainedData(StreamRecord& r, const DataFrame& f, int64_t length) {
  if (length > std::min(r.recvWindow, connRecvWindow_)) return resetStream(r.id, ErrorCode::flowControlError);
  if (r.declaredBodyBytes != -1 && r.bodyBytes + static_cast<int64_t>(f.data.size()) > r.declaredBodyBytes) {
    // As on an open stream: the frame is not taken.
    return resetStream(r.id, ErrorCode::streamClosed);
  }
  r.bodyBytes += static_cast<int64_t>(f.data.size());
  r.drainedBytes += length;
  connRecvWindow_ -= length;
  if (length > 0) refundConnection(static_cast<uint64_t>(length));
  if (f.endStream) return endDraining(r, true);
  if (r.drainedBytes > kMaxDrainBytes) return endDraining(r, false);
  if (length == 0) return;
  r.recvWindow -= length;
  refundStream(r, static_cast<uint64_t>(length));
}

void Session::onWindowUpdate(const FrameHeader& h, const WindowUpdateFrame& f) {
  if (h.streamId == 0) {
    if (connSendWindow_ + f.increment > kMaxWindow) {
      goAway(ErrorCode::flowControlError);  // no log line for this one
      return;
    }
    connSendWindow_ += f.increment;
    return;
  }
  if (isIdle(h.streamId)) return connectionError(ErrorCode::protocolError);
  StreamRecord* r = findOpen(h.streamId);
  if (r == nullptr) return;  // already gone
  if (r->sendWindow + f.increment > kMaxWindow) return resetStream(h.streamId, ErrorCode::flowControlError);
  r->sendWindow += f.increment;
}

void Session::onRstStream(const FrameHeader& h, const RstStreamFrame&) {
  if (isIdle(h.streamId)) return connectionError(ErrorCode::protocolError);
  if (StreamRecord* r = findOpen(h.streamId)) closeStream(*r);
}

void Session::onPriority(const FrameHeader& h, const PriorityFrame& f) {
  if (f.priority.dependency == h.streamId) return resetStream(h.streamId, ErrorCode::protocolError);
}

void Session::onPing(const PingFrame& f) {
  if (f.ack) return;
  if (goingAway_ && goAwayCode_ != ErrorCode::noError) return;
  appendPing(out_, true, f.opaque);
  queuedControlFrame();
}

void Session::onGoAway(const GoAwayFrame& f) {
  if (f.code != static_cast<uint32_t>(ErrorCode::noError)) {
    std::string line = "http2: received GOAWAY {LastStreamID:" + support::decimal(f.lastStreamId) +
                       " ErrCode:" + errorCodeName(f.code) + " DebugData:";
    support::appendQuoted(line, f.debugData);
    line += "}, starting graceful shutdown";
    logLine(line);
  }
  goAway(ErrorCode::noError);
}

// The GOAWAY names the highest stream the client opened, not the stream of
// the frame at fault.
void Session::connectionError(ErrorCode code) {
  logLine("http2: server connection error from " + info_.remoteAddr +
          ": connection error: " + errorCodeName(code));
  goAway(code);
  stopReading_ = true;
}

void Session::goAway(ErrorCode code) {
  if (goingAway_) {
    // One GOAWAY per connection; an error after a graceful one still closes
    // the connection within the forced-close delay (reading has stopped, so
    // nothing else would end it).
    if (code != ErrorCode::noError && !forcedCloseArmed_) {
      forcedCloseArmed_ = true;
      forcedCloseAt_ = now_ + kForcedCloseDelay;
    }
    return;
  }
  goingAway_ = true;
  goAwayCode_ = code;
  appendGoAway(out_, maxClientStreamId_, code, {});
  if (code != ErrorCode::noError) {
    sealedAt_ = out_.size();
    lingerAfterOutput_ = true;
    forcedCloseArmed_ = true;
    forcedCloseAt_ = now_ + kForcedCloseDelay;
  }
}

void Session::resetStream(uint32_t id, ErrorCode code) {
  appendRstStream(out_, id, code);
  queuedControlFrame();
  if (StreamRecord* r = findOpen(id)) closeStream(*r);
}

void Session::closeStream(StreamRecord& r) {
  if (!r.inTable) return;
  r.inTable = false;
  if (r.state != StreamState::draining) --openClientStreams_;
  r.moveTo(StreamState::closed);
  streams_.erase(r.id);
  r.cancel.cancelled = true;
  if (r.hasBody) {
    // The window of bytes no handler will read goes back to the client.
    if (size_t unread = r.body.discard(); unread > 0) refundConnection(unread);
    r.body.fail(support::Error(closing_ ? "http2: client disconnected" : "http2: stream closed"));
  }
  // A handler waiting on a write learns why it failed (the error text is
  // built only then: most streams close with nothing pending).
  if (r.write.kind != PendingWrite::Kind::none && !r.write.done) {
    complete(r, support::Error(closing_ ? "http2: client disconnected" : "http2: stream closed"));
  }
  retire(r);
}

void Session::refundConnection(uint64_t n) {
  connRecvWindow_ += static_cast<int64_t>(n);
  while (n > 0) {
    uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, kMaxWindow));
    appendWindowUpdate(out_, 0, step);
    queuedControlFrame();
    n -= step;
  }
}

void Session::refundStream(StreamRecord& r, uint64_t n) {
  r.recvWindow += static_cast<int64_t>(n);
  while (n > 0) {
    uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, kMaxWindow));
    appendWindowUpdate(out_, r.id, step);
    queuedControlFrame();
    n -= step;
  }
}

void Session::queuedControlFrame() {
  // The writer counts down what it takes; a client that sends frames
  // needing answers without reading them is given up.
  if (++queuedControlFrames_ > kMaxQueuedControlFrames && writerBusy_ && !goingAway_) {
    connectionError(ErrorCode::enhanceYourCalm);
  }
}

}  // namespace https::http2
