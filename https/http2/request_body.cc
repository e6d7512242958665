/*
 * Holds body bytes between the serve loop, which appends them, and the handler, which reads them.
 * Data, end and failure share the event readable_, so read() checks the state again after each
 * wake. Bytes read, or left over at close(), are reported through bodyConsumed(); discard() only
 * returns their count.
 */
#include "https/http2/request_body.h"

#include <cstring>

#include "https/http2/stream_port.h"

namespace https::http2 {

RequestBody::~RequestBody() = default;

support::Result<size_t> RequestBody::read(char* buf, size_t len) {
  if (needsContinue_) {
    needsContinue_ = false;
    port_.continueBeforeBody(stream_);
  }
  if (closed_) return support::Error("http2: request body closed");
  while (unread() == 0 && !ended_ && outcome_) {
    readable_.wait();
    readable_.reset();
  }
  // Reached with bytes still buffered, a failure or the end waits until they have been read.
  if (unread() == 0) {
    if (!outcome_) return outcome_.error();
    return size_t{0};
  }
  size_t n = std::min(len, unread());
  std::memcpy(buf, buffer_.data() + readPos_, n);
  readPos_ += n;
  if (readPos_ == buffer_.size()) {
    buffer_.clear();
    readPos_ = 0;
  }
  port_.bodyConsumed(stream_, n);
  return n;
}

void RequestBody::close() {
  if (closed_) return;
  closed_ = true;
  size_t left = unread();
  // The swap frees the storage at once, which clear() need not do.
  std::string().swap(buffer_);
  readPos_ = 0;
  if (left > 0) port_.bodyConsumed(stream_, left);
}

bool RequestBody::append(std::string_view data) {
  if (closed_) return false;
  if (readPos_ > 0 && readPos_ == buffer_.size()) {
    buffer_.clear();
    readPos_ = 0;
  }
  buffer_.append(data);
  wake();
  return true;
}

void RequestBody::end() {
  ended_ = true;
  wake();
}

void RequestBody::fail(const support::Error& error) {
  if (outcome_) outcome_ = error;
  wake();
}

size_t RequestBody::discard() {
  size_t left = unread();
  std::string().swap(buffer_);
  readPos_ = 0;
  return left;
}

void RequestBody::wake() {
  if (!readable_.isSet()) readable_.set();
}

}  // namespace https::http2
