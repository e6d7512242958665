// The response writer of HTTP/2: the shared buffered writer with a 4096-byte
// buffer; at its first overflow or when the handler is done it decides the
// header block (":status", the handler's fields sorted and in lower case,
// then "content-type", "content-length" and "date" where added) and hands
// header block and body to the serve loop as frames of its stream.
#pragma once

#include <string>
#include <vector>

#include "https/http/buffered_response.h"
#include "https/http2/hpack.h"

namespace https::http2 {

class StreamPort;
struct StreamRecord;

class ResponseWriter2 final : public BufferedResponse {
 public:
  static constexpr size_t kBufferSize = 4096;

  ResponseWriter2(StreamPort& port, StreamRecord& stream, bool isHead);

  // The finish step after the handler has returned: what the buffer holds
  // goes out and the stream is ended. Returns false when the body is shorter
  // than its declared length: the stream was left open and must be reset, so
  // that the client does not take the short body for the whole.
  bool finish();

  void answerStatusOnly(int status) override {
    statusOnly_ = true;
    writeHeader(status);
  }

 private:
  support::Status decideHeader(std::string_view firstChunk) override;
  support::Status sendPart(std::string_view part) override;
  // A second status and an invalid length pass without a log line.
  void ignoredSecondStatus(int, int) override {}
  void droppedInvalidLength(std::string_view) override {}
  // The handler is done with fewer body bytes than it declared.
  bool endsShort() const;

  StreamPort& port_;
  StreamRecord& stream_;
  const bool isHead_;
  bool streamEnded_ = false;
  bool wholeWithHeader_ = false;  // the header block went with the whole body
  bool statusOnly_ = false;
  // Room for the header block's lower-case names and its fields: within the
  // writer for ordinary responses (the stream record's storage is reused for
  // the connection's next stream, so these need no allocation), on the heap
  // past that.
  char* nameRoom(size_t size);
  HeaderField* fieldRoom(size_t count);

  // The header block being sent; it must stay in place while the serve loop
  // encodes it.
  static constexpr size_t kInlineNameBytes = 384;
  static constexpr size_t kInlineFields = 20;
  char inlineNames_[kInlineNameBytes];
  HeaderField inlineFields_[kInlineFields];
  std::string names_;
  std::vector<HeaderField> block_;
};

}  // namespace https::http2
