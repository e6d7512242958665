// What a handler task asks of its HTTP/2 connection. A write is framed on
// the handler's task, into the connection's output; the handler waits only
// when the bytes cannot go yet (window, room in the output, the end of the
// request body), until they are in the output or the stream is gone.
#pragma once

#include <cstddef>
#include <string_view>

#include "https/http2/hpack.h"
#include "support/result.h"

namespace https::http2 {

struct StreamRecord;

class StreamPort {
 public:
  virtual ~StreamPort() = default;

  // Sends a response header block (":status" first), then `body` as DATA
  // frames like writeData(); `endStream` goes on the last frame. Returns when
  // everything is queued. A response that is complete when its header is
  // decided goes in this one call.
  virtual support::Status writeHeaders(StreamRecord& stream, const HeaderField* fields, size_t count,
                                       std::string_view body, bool endStream) = 0;
  // Sends body bytes as DATA frames within the send windows; returns when
  // every byte is queued.
  virtual support::Status writeData(StreamRecord& stream, std::string_view data, bool endStream) = 0;
  // The handler read `n` body bytes: their window goes back to the client.
  virtual void bodyConsumed(StreamRecord& stream, size_t n) = 0;
  // The handler is about to read a body that waits for "100 Continue".
  virtual void continueBeforeBody(StreamRecord& stream) = 0;
};

}  // namespace https::http2
