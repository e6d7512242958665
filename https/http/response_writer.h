// What a handler answers through, for HTTP/1.x and HTTP/2 alike.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

  // Writes body bytes that stay valid and unchanged as long as `owner`
  // lives (an immutable copy that others share), so that a writer may send
  // them from where they are, holding `owner`, instead of copying them into
  // its buffer. What is sent is the same as for write().
  virtual support::Result<size_t> writeShared(std::string_view bytes, std::shared_ptr<const void> owner) {
    (void)owner;
    return write(bytes);
  }

  // Answers `status` with no body and, where the protocol allows, nothing
  // but the status: HTTP/2 sends a header block of ":status" alone. A
  // protocol without such a form frames it as any answer of that status.
  virtual void answerStatusOnly(int status) { writeHeader(status); }

  // How many body bytes a write() would now only keep (0 where it would do
  // more: set the status, refuse them or pass the buffer on), so that a
  // caller may gather that many and hand them over with keepBody().
  virtual size_t bodyRoom() const { return 0; }
  // Keeps `bytes`, at most bodyRoom() of them, as write() would.
  virtual void keepBody(std::string_view bytes) { (void)bytes; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace https
