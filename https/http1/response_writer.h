// The response writer of HTTP/1.x: decides the status line and header block
// (length or chunking, sniffed content type, "Date", "Connection") when its
// 2048-byte buffer first passes bytes on or when the handler has returned,
// and frames the body on the connection's output.
#pragma once

#include <cstdint>

#include "https/http/buffered_response.h"
#include "https/http1/body.h"
#include "https/http1/output.h"

namespace https {

// What the writer needs to know of the request it answers.
struct Http1RequestFacts {
  bool isHead = false;
  int protoMajor = 1;
  int protoMinor = 1;
  bool wantsClose = false;        // its "Connection" holds the token "close"
  bool wants10KeepAlive = false;  // HTTP/1.0 with the token "keep-alive"
  bool expectsContinue = false;   // waits for "100 Continue" before its body

  bool atLeast11() const { return protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1); }
};

class Http1ResponseWriter final : public BufferedResponse {
 public:
  static constexpr size_t kBufferSize = 2048;

  explicit Http1ResponseWriter(Http1Output& output);

  // Prepares the writer for the next request on the connection.
  void reset(const Http1RequestFacts& request, Http1Body* body);

  // The finish step, after the handler has returned: flushes the buffer,
  // ends the chunked body and hands everything to the connection.
  void finish();

  void closeConnectionAfterReply() override { header().set("Connection", "close"); }

  // Whether the connection may serve another request after this response.
  bool shouldReuseConnection() const;
  // Whether the request body was given up (too large or closed early), so
  // the connection is to be closed gracefully.
  bool abandonedRequestBody() const;

 private:
  support::Status decideHeader(std::string_view firstChunk) override;
  support::Status sendPart(std::string_view part) override;

  Http1Output& output_;
  Http1RequestFacts request_;
  Http1Body* body_ = nullptr;
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool requestTooLarge_ = false;
  bool sendsBody_ = true;  // false for HEAD and statuses without a body
  bool finished_ = false;
};

}  // namespace https
