// The response writer of HTTP/1.x: decides the status line and header block
// (length or chunking, sniffed content type, "Date", "Connection") when its
// 2048-byte buffer first passes bytes on or when the handler has returned,
// and frames the body on the connection's output.
#pragma once

#include <cstdint>

#include "https/http/buffered_response.h"
#include "https/http1/output.h"

namespace https::http1 {

// What the writer needs to know of the request it answers.
struct RequestFacts {
  bool isHead = false;
  int protoMajor = 1;
  int protoMinor = 1;
  bool wantsClose = false;        // its "Connection" holds the token "close"
  bool wants10KeepAlive = false;  // HTTP/1.0 with the token "keep-alive"

  bool atLeast11() const { return protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1); }
};

// The connection's answer to what becomes of the request body the handler
// left unread. The header says whether the connection stays open, so the
// writer asks when it decides the header: after the handler has returned,
// or at the handler's first write past the buffer.
class UnreadRequestBody {
 public:
  enum class Outcome {
    keepsConnection,   // nothing left, or the rest was read and dropped
    closesConnection,  // the rest cannot be skipped
    tooLarge,          // the rest was given up: "Connection: close" for any version
  };
  virtual ~UnreadRequestBody() = default;
  // Asked once per response, only while the connection would stay open.
  virtual Outcome settleUnreadBody() = 0;
};

class ResponseWriter1 final : public BufferedResponse {
 public:
  static constexpr size_t kBufferSize = 2048;

  explicit ResponseWriter1(Output& output);

  // Prepares the writer for the next request on the connection; `unreadBody`
  // is null when the request has no body.
  void reset(const RequestFacts& request, UnreadRequestBody* unreadBody);

  // The finish step, after the handler has returned: flushes the buffer,
  // ends the chunked body and hands everything to the connection.
  void finish();

  // Whether the response lets the connection serve another request.
  bool shouldReuseConnection() const;

 private:
  // The fields the decision adds after the handler's own, and which of the
  // handler's it leaves out.
  struct Decision;

  support::Status decideHeader(std::string_view firstChunk) override;
  support::Status sendPart(std::string_view part) override;
  void ignoredSecondStatus(int kept, int ignored) override;
  void droppedInvalidLength(std::string_view value) override;
  // The common fields; a transfer coding of the handler frames the body
  // itself, so it gets neither an automatic length nor a sniffed type.
  CommonFields decideFields(std::string_view firstChunk, Decision& d);

  // The steps of the header decision, in order.
  void decideKeepAlive(Decision& d, bool bodyAllowed);
  void settleRequestBody(Decision& d);
  void decideFraming(Decision& d, bool bodyAllowed);
  void decideConnectionField(Decision& d);
  void writeHeaderBlock(const Decision& d, const CommonFields& common);
  // The handler's fields that the decision keeps, one line per value.
  void appendHandlerFields(std::string& out, const Decision& d);

  Output& output_;
  RequestFacts request_;
  UnreadRequestBody* unreadBody_ = nullptr;
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool sendsBody_ = true;  // false for HEAD and statuses without a body
  bool finished_ = false;
};

}  // namespace https::http1
