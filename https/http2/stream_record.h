// One HTTP/2 stream as the session keeps it, together with what its
// handler task uses (the Request, its body and the response writer). The
// session alone changes the state fields (called from the serve loop or,
// for its own stream's writes and end, from the handler task, on the same
// worker); the handler task reaches the stream only through the StreamPort,
// and itself touches only `write` (until the session completes it) and
// `pendingRefund`.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string_view>

#include "https/http/header_recycling.h"
#include "https/http/request.h"
#include "https/http2/error_code.h"
#include "https/http2/frame.h"
#include "https/http2/request_body.h"
#include "https/http2/request_building.h"
#include "https/http2/response_writer.h"
#include "https/runtime/runtime.h"

namespace https::http2 {

// The life of a stream, as the client's side of it and the answer's:
//   open              both sides send (the client its body, the handler may answer)
//   halfClosedRemote  the client has ended its side (END_STREAM)
//   draining          the answer started while the client still sends: the
//                     rest of the body is taken and discarded, the answer
//                     waits for the client's END_STREAM (see kMaxDrainBytes)
//   closed            ended by the answer's END_STREAM or a RST_STREAM
// Idle streams have no record. The moves: open → halfClosedRemote, draining
// or closed; draining → halfClosedRemote or closed; halfClosedRemote → closed.
enum class StreamState { open, halfClosedRemote, draining, closed };

constexpr bool canMove(StreamState from, StreamState to) {
  switch (from) {
    case StreamState::open: return to != StreamState::open;
    case StreamState::draining: return to == StreamState::halfClosedRemote || to == StreamState::closed;
    case StreamState::halfClosedRemote: return to == StreamState::closed;
    case StreamState::closed: return false;
  }
  return false;
}

// A write a handler waits on: a header block (possibly followed by body
// bytes) or body bytes.
struct PendingWrite {
  enum class Kind { none, headers, data };
  Kind kind = Kind::none;
  const HeaderField* fields = nullptr;
  size_t count = 0;
  std::string_view data;
  bool endStream = false;
  bool done = false;
  support::Status result;
};

struct StreamRecord {
  StreamRecord(StreamPort& port, uint32_t streamId, bool isHead)
      : id(streamId), body(port, *this), writer(port, *this, isHead) {}
  // The request's header nodes go back to the worker's pool.
  ~StreamRecord() { recycleFields(request.header); }

  const uint32_t id;
  StreamState state = StreamState::open;
  int64_t sendWindow = 0;
  int64_t recvWindow = 65535;
  int64_t declaredBodyBytes = -1;
  int64_t bodyBytes = 0;
  int64_t drainedBytes = 0;  // discarded after the response was complete
  std::chrono::steady_clock::time_point drainUntil;
  bool hasBody = false;
  bool gotTrailers = false;
  bool inTable = true;
  bool handlerRunning = false;
  bool slotGivenBack = false;  // the handler waits on a draining stream: it no longer counts as running
  bool headersSent = false;
  bool continueSent = false;
  // The one way the state changes.
  void moveTo(StreamState next) {
    if (!canMove(state, next)) std::abort();  // a broken rule of the session, never the client's doing
    state = next;
  }

  // The handler's queue of window refunds to the serve loop.
  size_t pendingRefund = 0;  // body bytes read by the handler, window not yet returned
  bool queuedForRefund = false;
  bool sendingData = false;     // in the list of streams with body bytes to send
  bool waitingForSlot = false;  // in the queue of handlers waiting to start
  bool retired = false;         // closed; freed once its handler is done
  size_t headerBytes = 0;       // its decoded header fields, counted by the session
  FixedAnswer answer = FixedAnswer::none;
  std::string badRequestText;

  Request request;
  CancelSignal cancel;
  RequestBody body;
  ResponseWriter2 writer;

  PendingWrite write;
  Event writeDone;
};

}  // namespace https::http2
