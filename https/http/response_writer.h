// What a handler answers through, for HTTP/1.x and HTTP/2 alike.
#pragma once

#include <functional>
#include <string_view>

#include "https/http/header.h"
#include "https/http/request.h"
#include "support/result.h"

namespace https {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The handler header. Fetching it matters: a status set after a fetch takes
  // a snapshot of the header, and later changes are not sent.
  virtual Header& header() = 0;

  // Sets the status code; the first call wins.
  virtual void writeHeader(int status) = 0;

  // Writes body bytes (sets status 200 first if none is set). Returns the
  // count taken or the error that stops the response.
  virtual support::Result<size_t> write(std::string_view bytes) = 0;

  // Asks that the connection end after this response. HTTP/1.x answers with
  // "Connection: close" among the handler's fields; an HTTP/2 connection
  // carries its other streams on, so there it does nothing.
  virtual void closeConnectionAfterReply() {}

  // Asks that the answer carry its status and nothing else. HTTP/1.x frames
  // it as usual; HTTP/2 sends a header block of ":status" alone.
  virtual void sendStatusOnly() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace https
