#include "https/http1_input.h"

#include <cstring>

#include "https/connection_buffers.h"
#include "https/runtime_asio.h"

namespace https {

Http1Input::Http1Input(Stream& stream) : stream_(stream), buf_(takeConnectionBuffer()) {
  buf_.resize(kConnectionBufferSize);
}

Http1Input::~Http1Input() {
  stopWatch();
  returnConnectionBuffer(std::move(buf_));
}

void Http1Input::consume(size_t n) {
  start_ += n;
  // A background read fills the space after end_, which must stay put.
  if (start_ == end_ && !watchRunning_) start_ = end_ = 0;
}

void Http1Input::makeRoom(size_t maxBuffered) {
  if (end_ < buf_.size()) return;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    return;
  }
  if (buf_.size() < maxBuffered) buf_.resize(std::min(maxBuffered, buf_.size() * 2));
}

support::Result<size_t> Http1Input::fill(size_t maxBuffered) {
  awaitWatch();
  if (!failure_) return failure_.error();
  if (ended_) return size_t{0};
  makeRoom(maxBuffered);
  if (end_ == buf_.size()) return size_t{0};
  support::Result<size_t> n = stream_.read(buf_.data() + end_, buf_.size() - end_);
  if (!n) {
    failure_ = n.error();
    return n.error();
  }
  if (*n == 0) ended_ = true;
  end_ += *n;
  return *n;
}

support::Result<size_t> Http1Input::read(char* dst, size_t len) {
  if (len == 0) return size_t{0};
  if (start_ == end_) {
    awaitWatch();
    if (start_ == end_) {
      if (!failure_) return failure_.error();
      if (ended_) return size_t{0};
      if (len < buf_.size()) {
        // Small reads go through the buffer so that a following request
        // arriving in the same record is kept.
        support::Result<size_t> n = fill(buf_.size());
        if (!n) return n;
        if (*n == 0) return size_t{0};
      } else {
        support::Result<size_t> n = stream_.read(dst, len);
        if (!n) failure_ = n.error();
        else if (*n == 0) ended_ = true;
        return n;
      }
    }
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(dst, buf_.data() + start_, n);
  consume(n);
  return n;
}

void Http1Input::startWatch(void (*onHangUp)(void*), void* context) {
  if (watchRunning_ || ended_ || !failure_) return;
  if (end_ == buf_.size() && start_ > 0) makeRoom(buf_.size());
  if (end_ == buf_.size()) return;  // the buffer is full of the next requests
  watchRunning_ = true;
  watchDone_.reset();
  const size_t offset = end_;
  // The new task may start at once and run until it first waits; the
  // Suspension marker makes this task the current one again afterwards.
  Suspension keepCurrent;
  spawn([this, offset, onHangUp, context] {
    support::Result<size_t> n = stream_.read(buf_.data() + offset, buf_.size() - offset);
    if (!n) {
      failure_ = n.error();
    } else if (*n == 0) {
      ended_ = true;
    } else {
      end_ = offset + *n;
    }
    if (!n || *n == 0) onHangUp(context);
    watchRunning_ = false;
    watchDone_.set();
  });
}

void Http1Input::awaitWatch() {
  if (watchRunning_) watchDone_.wait();
}

void Http1Input::stopWatch() {
  if (!watchRunning_) return;
  stream_.close();
  watchDone_.wait();
}

void Http1Input::shrink() {
  if (buf_.size() <= kConnectionBufferSize || end_ - start_ > kConnectionBufferSize) return;
  if (watchRunning_) return;
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_.resize(kConnectionBufferSize);
  buf_.shrink_to_fit();
}

}  // namespace https
