// The part of a response writer that HTTP/1.x and HTTP/2 share: the handler
// header and its snapshot, the status, the count of body bytes against a
// declared length, and the output buffer whose first overflow (or the end of
// the handler) decides the header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "https/http/header.h"
#include "https/http/response_writer.h"
#include "support/result.h"

namespace https {

class BufferedResponse : public ResponseWriter {
 public:
  Header& header() override;
  void writeHeader(int status) override;
  support::Result<size_t> write(std::string_view bytes) override;

  int status() const { return status_; }
  bool headerDecided() const { return headerDecided_; }
  int64_t bytesWritten() const { return written_; }
  int64_t declaredLength() const { return declaredLength_; }

 protected:
  struct Messages {
    bool logSecondStatus;          // log a second status call (HTTP/1.x)
    std::string_view tooMuchBody;  // error for writing past the declared length
  };
  BufferedResponse(size_t bufferSize, Messages messages);
  ~BufferedResponse() override;

  // Prepares for the next request (buffers and header nodes are kept).
  void resetResponse();

  // After the status is recorded (and the snapshot taken).
  virtual void onStatusSet() {}
  // Decides and queues the header; `firstChunk` is the first part passed on.
  virtual support::Status decideHeader(std::string_view firstChunk) = 0;
  // Sends one part of the body passed on by the buffer.
  virtual support::Status sendPart(std::string_view part) = 0;

  // The end of the handler: status 200 if none, and what the buffer holds is
  // passed on (deciding the header if that has not happened).
  support::Status finishBody();

  // The header to send: the snapshot if one was taken, else the handler's.
  Header& sentHeader() { return snapshotTaken_ ? snapshot_ : handlerHeader_; }
  Header& handlerHeader() { return handlerHeader_; }
  bool handlerDone() const { return handlerDone_; }
  void setDeclaredLength(int64_t n) { declaredLength_ = n; }
  // Records the failure that ends the response; later writes return it.
  void fail(const support::Error& error);

 private:
  support::Status passOn(std::string_view part);
  void releaseBuffer();

  const size_t bufferSize_;
  const Messages messages_;
  Header handlerHeader_;
  Header snapshot_;
  bool headerFetched_ = false;
  bool snapshotTaken_ = false;
  bool statusSet_ = false;
  bool headerDecided_ = false;
  bool handlerDone_ = false;
  int status_ = 0;
  int64_t written_ = 0;
  int64_t declaredLength_ = -1;
  std::string buffer_;
  support::Status failure_;
};

}  // namespace https
