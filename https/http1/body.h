// The body of an HTTP/1.x request, read from the connection as the handler
// asks for it: a fixed "Content-Length" or the chunked transfer coding.
#pragma once

#include <cstdint>

#include "https/http1/input.h"
#include "https/http/request.h"

namespace https::http1 {

// What the connection learns from the body as it is read.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  // Before the first read of a body the client may still be holding back.
  virtual void beforeFirstRead() = 0;
  // The end of the body has been read (the connection may watch for a
  // hang-up from now on).
  virtual void reachedEnd() = 0;
};

class RequestBody final : public Body {
 public:
  explicit RequestBody(Input& input) : input_(input) {}

  // Prepares for the next request: `contentLength` bytes (0 for none), or a
  // chunked body when `chunked`.
  void reset(int64_t contentLength, bool chunked, BodyObserver* observer);

  support::Result<size_t> read(char* buf, size_t len) override;
  void close() override;

  // Whether the request declared a body (a non-zero length, or chunked).
  bool declared() const { return chunked_ || declaredLength_ > 0; }
  bool closed() const { return closed_; }
  bool reachedEnd() const { return ended_; }
  // Whether reading stopped at a chunk framing that is malformed or over a
  // limit (not at a failure or the end of the stream): the client may still
  // be sending, so the connection closes gracefully.
  bool framingRefused() const { return framingRefused_; }
  // The size of the unread rest when it is known (-1 for a chunked body).
  int64_t unreadKnownSize() const { return chunked_ ? -1 : remaining_; }

  enum class Discard { reachedEnd, tooMuch, failed };
  // Reads and drops up to `limit` bytes of the rest, looking for its end.
  // For a body that is not closed.
  Discard discard(int64_t limit);

 private:
  support::Result<size_t> readChunked(char* buf, size_t len);
  // Reads at most `len` of the bytes still owed (of the body or the current
  // chunk); the end of input before them is "unexpected EOF".
  support::Result<size_t> readRemaining(char* buf, size_t len);
  support::Status readChunkHeader();
  support::Status readTrailer();
  support::Result<std::string_view> readLine();
  support::Error refuse(std::string text);
  void markEnded();

  Input& input_;
  BodyObserver* observer_ = nullptr;
  int64_t declaredLength_ = 0;
  int64_t remaining_ = 0;  // bytes left in the body, or in the current chunk
  bool chunked_ = false;
  bool inChunk_ = false;  // chunked: inside a chunk's data
  bool firstRead_ = true;
  bool closed_ = false;
  bool framingRefused_ = false;
  bool ended_ = true;
  // Ok until the first failure of a read; later reads return it.
  support::Status outcome_;
};

}  // namespace https::http1
