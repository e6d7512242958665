#include "https/http/buffered_response.h"

#include <algorithm>

#include "https/http/header_recycling.h"
#include "https/http/response_rules.h"
#include "https/http/sniff.h"
#include "https/runtime/connection_buffers.h"

namespace https {
BufferedResponse::BufferedResponse(size_t bufferSize, std::string_view tooMuchBody)
    : bufferSize_(bufferSize), tooMuchBody_(tooMuchBody) {}

BufferedResponse::~BufferedResponse() {
  releaseBuffer();
  recycleFields(handlerHeader_);
  recycleFields(snapshot_);
}

void BufferedResponse::resetResponse() {
  // The writer serves the next request: its lists keep their slots.
  handlerHeader_.dropKeep();
  handlerHeader_.clear();
  snapshot_.clear();
  headerFetched_ = false;
  snapshotTaken_ = false;
  statusSet_ = false;
  headerDecided_ = false;
  handlerDone_ = false;
  status_ = 0;
  written_ = 0;
  declaredLength_ = -1;
  buffer_.clear();
  held_ = {};
  heldOwner_.reset();
  outcome_ = support::Status();
}

Header& BufferedResponse::header() {
  // A fetch after the status froze the header: later changes are not sent.
  if (statusSet_ && !snapshotTaken_ && !headerDecided_) takeSnapshot();
  headerFetched_ = true;
  return handlerHeader_;
}

void BufferedResponse::writeHeader(int status) {
  if (statusSet_) {
    ignoredSecondStatus(status_, status);
    return;
  }
  statusSet_ = true;
  status_ = status;
  if (headerFetched_) takeSnapshot();
  recordDeclaredLength();
}

void BufferedResponse::takeSnapshot() {
  // The copy is made only if the handler changes its header afterwards.
  handlerHeader_.keepOnChange(&snapshot_);
  snapshotTaken_ = true;
}

const Header& BufferedResponse::sentHeader() const {
  return snapshotTaken_ && !handlerHeader_.keepPending() ? snapshot_ : handlerHeader_;
}

void BufferedResponse::recordDeclaredLength() {
  const Header& handler = handlerHeader_;
  auto it = handler.fields().find(std::string_view("Content-Length"));
  if (it == handler.fields().end() || it->second.empty() || it->second.front().empty()) return;
  std::optional<int64_t> n = parseDeclaredLength(it->second.front());
  if (n) {
    declaredLength_ = *n;
    return;
  }
  droppedInvalidLength(it->second.front());
  // The snapshot holds the same invalid value; it must not be sent either.
  handlerHeader_.del("Content-Length");
  if (snapshotTaken_) snapshot_.del("Content-Length");
}

BufferedResponse::CommonFields BufferedResponse::decideFieldsWithoutBody() const {
  const Header::Map& fields = sentHeader().fields();
  CommonFields decided;
  decided.bodyAllowed = bodyAllowedForStatus(status_);
  decided.length = declaredLength_;
  decided.addDate = fields.find(std::string_view("Date")) == fields.end();
  return decided;
}

BufferedResponse::CommonFields BufferedResponse::decideCommonFields(std::string_view p, bool isHead) {
  const Header::Map& fields = sentHeader().fields();
  CommonFields decided = decideFieldsWithoutBody();

  // Automatic length: the whole body is the first part.
  auto handlerLength = fields.find(std::string_view("Content-Length"));
  const bool hasHandlerLength = handlerLength != fields.end() && !handlerLength->second.empty() &&
                                !handlerLength->second.front().empty();
  if (handlerDone_ && decided.bodyAllowed && !hasHandlerLength && (!isHead || !p.empty())) {
    declaredLength_ = static_cast<int64_t>(p.size());
    decided.addedLength = formatDecimal(p.size(), lengthDigits_);
    decided.length = declaredLength_;
  }

  // Content type, sniffed from the first part when the handler set none.
  if (decided.bodyAllowed && fields.find(std::string_view("Content-Type")) == fields.end()) {
    decided.addedType = p.empty() ? std::string_view("text/plain; charset=utf-8") : detectContentType(p);
  }
  return decided;
}

void BufferedResponse::fail(const support::Error& error) {
  if (outcome_) outcome_ = error;
}

support::Status BufferedResponse::admit(std::string_view bytes) {
  if (!bodyAllowedForStatus(status_)) {
    return support::Error("http: request method or response status code does not allow body");
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (declaredLength_ != -1 && written_ > declaredLength_) {
    return support::Error(std::string(tooMuchBody_));
  }
  return outcome_;
}

support::Result<size_t> BufferedResponse::write(std::string_view bytes) {
  if (!statusSet_) writeHeader(200);
  if (bytes.empty()) return size_t{0};
  if (support::Status s = admit(bytes); !s) return s.error();
  const size_t total = bytes.size();
  if (buffer_.capacity() < bufferSize_) {
    buffer_ = takeConnectionBuffer();
    if (buffer_.capacity() < bufferSize_) buffer_.reserve(bufferSize_);
  }
  copyHeldIntoBuffer();

  // Fill the buffer; pass on its content when the bytes do not fit, or pass
  // on a write larger than the buffer whole when the buffer is empty.
  while (bytes.size() > bufferSize_ - buffer_.size()) {
    if (buffer_.empty()) {
      if (support::Status s = passOn(bytes); !s) return s.error();
      return total;
    }
    size_t room = bufferSize_ - buffer_.size();
    buffer_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    if (support::Status s = passOn(buffer_); !s) return s.error();
    buffer_.clear();
  }
  buffer_.append(bytes);
  return total;
}

support::Result<size_t> BufferedResponse::writeShared(std::string_view bytes,
                                                      std::shared_ptr<const void> owner) {
  if (owner == nullptr || !buffer_.empty() || !held_.empty() || bytes.size() > bufferSize_) {
    return write(bytes);
  }
  if (!statusSet_) writeHeader(200);
  if (bytes.empty()) return size_t{0};
  if (support::Status s = admit(bytes); !s) return s.error();
  held_ = bytes;
  heldOwner_ = std::move(owner);
  return bytes.size();
}

void BufferedResponse::copyHeldIntoBuffer() {
  if (held_.empty()) return;
  buffer_.append(held_);
  held_ = {};
  heldOwner_.reset();
}

size_t BufferedResponse::bodyRoom() const {
  // Room only where write() would append and do nothing else: the status is
  // set and allows a body, nothing has failed, the buffer is there and holds
  // what was written (no shared bytes stand for it), and the bytes stay
  // within a declared length.
  if (!statusSet_ || !bodyAllowedForStatus(status_) || !outcome_ || buffer_.capacity() < bufferSize_ ||
      !held_.empty()) {
    return 0;
  }
  size_t room = bufferSize_ - buffer_.size();
  if (declaredLength_ != -1) {
    const int64_t left = declaredLength_ - written_;
    room = left <= 0 ? 0 : std::min(room, static_cast<size_t>(left));
  }
  return room;
}

void BufferedResponse::keepBody(std::string_view bytes) {
  buffer_.append(bytes);
  written_ += static_cast<int64_t>(bytes.size());
}

support::Status BufferedResponse::passOn(std::string_view part) {
  if (!headerDecided_) {
    // Set before the call, so a failed decision is not tried again.
    headerDecided_ = true;
    if (support::Status s = decideHeader(part); !s) {
      fail(s.error());
      return s;
    }
  }
  // An empty part serves only to get the header decided.
  if (part.empty()) return {};
  if (support::Status s = sendPart(part); !s) {
    fail(s.error());
    return s;
  }
  return {};
}

support::Status BufferedResponse::finishBody() {
  handlerDone_ = true;
  if (!statusSet_) writeHeader(200);
  support::Status s = outcome_;
  if (s) s = passOn(held_.empty() ? std::string_view(buffer_) : held_);
  held_ = {};
  heldOwner_.reset();
  releaseBuffer();
  return s;
}

void BufferedResponse::releaseBuffer() {
  // Between responses the buffer waits in the worker's pool.
  if (buffer_.capacity() == 0 || buffer_.capacity() < kConnectionBufferSize) {
    // A buffer below the pool's size stays with this object.
    buffer_.clear();
    return;
  }
  returnConnectionBuffer(std::move(buffer_));
  // A moved-from string has unspecified content; a new one is surely empty, and write() will take
  // a buffer again.
  buffer_ = std::string();
}

}  // namespace https
