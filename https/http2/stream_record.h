// One HTTP/2 stream as the session keeps it, together with what its
// handler task uses (the Request, its body and the response writer). The
// session (on the serve loop) alone changes the state fields; the handler
// task reaches the stream only through the StreamPort, and touches only
// `write` (until the session completes it) and `pendingRefund`.
#pragma once

#include <chrono>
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

// halfClosedLocal: the answer started while the client still sends its
// body, which is taken and discarded (see kMaxDrainBytes); the answer waits
// for the client's END_STREAM.
enum class StreamState { open, halfClosedRemote, halfClosedLocal, closed };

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
  int64_t drainedBytes = 0;                      // discarded after the response was complete
  std::chrono::steady_clock::time_point drainUntil;
  bool hasBody = false;
  bool gotTrailers = false;
  bool inTable = true;
  bool handlerRunning = false;
  bool slotGivenBack = false;  // the handler waits on a draining stream: it no longer counts as running
  bool headersSent = false;
  bool continueSent = false;
  // The handler's queue of window refunds to the serve loop.
  size_t pendingRefund = 0;  // body bytes read by the handler, window not yet returned
  bool queuedForRefund = false;
  bool sendingData = false;     // in the list of streams with body bytes to send
  bool waitingForSlot = false;  // in the queue of handlers waiting to start
  bool retired = false;         // closed; freed once its handler is done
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
