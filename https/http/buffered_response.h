// The part of a response writer that HTTP/1.x and HTTP/2 share: the handler
// header and its snapshot, the status, the declared length and the count of
// body bytes against it, the output buffer whose first overflow (or the end
// of the handler) decides the header, and the header decisions that do not
// depend on the protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "https/http/header.h"
#include "https/http/response_rules.h"
#include "https/http/response_writer.h"
#include "support/result.h"

namespace https {

class BufferedResponse : public ResponseWriter {
 public:
  Header& header() override;
  void writeHeader(int status) override;
  support::Result<size_t> write(std::string_view bytes) override;
  // Bytes that would fill the empty buffer at most are held where they are
  // instead of being copied in; a later write copies them in first.
  support::Result<size_t> writeShared(std::string_view bytes, std::shared_ptr<const void> owner) override;
  size_t bodyRoom() const override;
  void keepBody(std::string_view bytes) override;

  int status() const { return status_; }
  bool headerDecided() const { return headerDecided_; }
  int64_t bytesWritten() const { return written_; }
  int64_t declaredLength() const { return declaredLength_; }

 protected:
  // The fields that both protocols decide alike when the header is decided.
  struct CommonFields {
    bool bodyAllowed = true;       // the status allows a body
    int64_t length = -1;           // declared or automatic length; -1 when unknown
    std::string_view addedLength;  // the automatic "Content-Length" value, or empty
    std::string_view addedType;    // the sniffed "Content-Type" value, or empty
    bool addDate = false;          // the handler set no "Date"
  };
  // `tooMuchBody` is the error text for a write past the declared length.
  BufferedResponse(size_t bufferSize, std::string_view tooMuchBody);
  ~BufferedResponse() override;

  // Prepares for the next request (buffers and header slots are kept).
  void resetResponse();

  // Decides the common fields from the header to send, the status and the
  // first part passed on. An automatic length becomes the declared length.
  CommonFields decideCommonFields(std::string_view firstChunk, bool isHead);
  // The same without the fields that the first part decides (the automatic
  // length and the sniffed type): for a body framed by a transfer coding.
  CommonFields decideFieldsWithoutBody() const;
  // Decides and queues the header; `firstChunk` is the first part passed on.
  virtual support::Status decideHeader(std::string_view firstChunk) = 0;
  // Sends one part of the body passed on by the buffer.
  virtual support::Status sendPart(std::string_view part) = 0;
  // The protocol's word on a second status call (the first status stays)
  // and on an invalid "Content-Length" of the handler (it is deleted).
  virtual void ignoredSecondStatus(int kept, int ignored) = 0;
  virtual void droppedInvalidLength(std::string_view value) = 0;

  // The end of the handler: status 200 if none, and what the buffer holds is
  // passed on (deciding the header if that has not happened).
  support::Status finishBody();

  // The header to send: the snapshot if one was taken, else the handler's.
  // (Until the handler changes its header after the status, the snapshot is
  // the handler's header itself.)
  const Header& sentHeader() const;
  Header& handlerHeader() { return handlerHeader_; }
  bool handlerDone() const { return handlerDone_; }
  void setDeclaredLength(int64_t n) { declaredLength_ = n; }
  // Records the failure that ends the response; later writes return it.
  void fail(const support::Error& error);

 private:
  // The checks and the count of a write; an error stops the write.
  support::Status admit(std::string_view bytes);
  // Copies held bytes into the buffer, which then holds all written so far.
  void copyHeldIntoBuffer();
  support::Status passOn(std::string_view part);
  // At the status: a valid "Content-Length" of the handler becomes the
  // declared length; an invalid one is deleted (and logged on HTTP/1.x).
  void recordDeclaredLength();
  // Freezes what the header holds now as the header to send.
  void takeSnapshot();
  void releaseBuffer();

  const size_t bufferSize_;
  const std::string_view tooMuchBody_;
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
  // Bytes written with writeShared() and not copied, standing for the
  // buffer's content (which is then empty), and what keeps them valid.
  std::string_view held_;
  std::shared_ptr<const void> heldOwner_;
  char lengthDigits_[kMaxDecimalLength];
  // Ok until the first failure of the response; later writes return it.
  support::Status outcome_;
};

}  // namespace https
