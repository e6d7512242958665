/*
 * Holds unconsumed bytes in buf_ between start_ and end_. They come from the caller's own reads or
 * from a background task that reads while a handler runs; fill and read wait for that task before
 * they touch the stream, so the reads do not overlap and the byte order is kept. The end of the
 * stream or a failure is remembered and reported again by later calls. Growth in fill beyond 64
 * KiB draws on the shared head budget, which is repaid when the buffer is released.
 */
#include "https/http1/input.h"

#include <algorithm>
#include <cstring>

#include "https/http1/head_budget.h"
#include "https/runtime/connection_buffers.h"

namespace https {

Http1Input::Http1Input(Stream& stream) : stream_(stream) {}

Http1Input::~Http1Input() {
  // Comes first, because the background task uses buf_ and this object.
  stopWatch();
  if (!buf_.empty()) returnConnectionBuffer(std::move(buf_));
  giveBackHeadBytes();
}

void Http1Input::takeHeadBytes(size_t newSize) {
  // Growing from 64 to 128 KiB takes 64 KiB from the budget; growing from 32 to 64 KiB takes
  // nothing.
  const size_t held = std::max(buf_.size(), kFreeHeadBytes);
  if (newSize <= held) return;
  unfinishedHeadBudget().take(newSize - held);
  headBytesTaken_ += newSize - held;
}

void Http1Input::giveBackHeadBytes() {
  if (headBytesTaken_ == 0) return;
  unfinishedHeadBudget().giveBack(headBytesTaken_);
  headBytesTaken_ = 0;
}

void Http1Input::ensureBuffer() {
  if (!buf_.empty()) return;
  buf_ = takeConnectionBuffer();
  buf_.resize(kConnectionBufferSize);
  start_ = end_ = 0;
}

void Http1Input::consume(size_t n) {
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

void Http1Input::makeRoom(size_t maxBuffered) {
  ensureBuffer();
  if (end_ < buf_.size()) return;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    return;
  }
  if (buf_.size() < maxBuffered) {
    const size_t grown = std::min(maxBuffered, buf_.size() * 2);
    takeHeadBytes(grown);  // may wait, unread, while other heads hold the budget
    buf_.resize(grown);
  }
}

void Http1Input::appendBytes(const char* data, size_t n) {
  ensureBuffer();
  if (end_ + n > buf_.size() && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ + n > buf_.size()) buf_.resize(end_ + n);
  std::memcpy(buf_.data() + end_, data, n);
  end_ += n;
}

support::Result<size_t> Http1Input::fill(size_t maxBuffered) {
  streamWatching_ = false;  // the stream's next read ends its watch
  if (watchRunning_) {
    // Bytes that the watch read count as this call's result; reading again could block although a
    // whole request is already here.
    size_t before = end_ - start_;
    awaitWatch();
    if (end_ - start_ > before) return end_ - start_ - before;
  }
  if (!failure_) return failure_.error();
  if (ended_) return size_t{0};
  // Between requests the buffer is taken only once the client has sent
  // something, so that an idle connection holds none.
  if (start_ == end_ && buf_.empty()) stream_.awaitInput();
  makeRoom(maxBuffered);
  // The buffer is full and may not grow: returns 0 without setting ended_.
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
  streamWatching_ = false;
  if (start_ == end_) {
    awaitWatch();
    if (start_ == end_) {
      if (!failure_) return failure_.error();
      if (ended_) return size_t{0};
      if (len < kConnectionBufferSize) {
        // Small reads go through the buffer so that a following request
        // arriving in the same record is kept.
        support::Result<size_t> n = fill(kConnectionBufferSize);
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
  if (watchRunning_ || streamWatching_ || ended_ || !failure_ || watcherStopping_) return;
  if (stream_.watchHangUp(onHangUp, context)) {
    streamWatching_ = true;
    return;
  }
  watchRunning_ = true;
  onHangUp_ = onHangUp;
  hangUpContext_ = context;
  // Reset before the task is woken; otherwise awaitWatch could return on the signal of the
  // previous round.
  watchDone_.reset();
  watchWanted_.set();
  if (watcherStarted_) return;
  watcherStarted_ = true;
  spawn([this] { watchLoop(); });
}

void Http1Input::watchLoop() {
  for (;;) {
    watchWanted_.wait();
    watchWanted_.reset();
    // stopWatch wakes the task through the same event, so the flag is checked before another read.
    if (watcherStopping_) break;
    support::Result<size_t> n = stream_.read(peek_, sizeof peek_);
    if (!n) {
      failure_ = n.error();
    } else if (*n == 0) {
      ended_ = true;
    } else {
      appendBytes(peek_, *n);
    }
    // Called before watchDone_ is set, so that a late call cannot mark the next request as
    // cancelled.
    if (!n || *n == 0) onHangUp_(hangUpContext_);
    watchRunning_ = false;
    watchDone_.set();
  }
  watcherExited_.set();
}

void Http1Input::awaitWatch() {
  if (watchRunning_) watchDone_.wait();
}

void Http1Input::stopWatch() {
  if (streamWatching_) {
    stream_.stopWatchingHangUp();
    streamWatching_ = false;
  }
  if (!watcherStarted_ || watcherStopping_) return;
  if (watchRunning_) {
    // Closing the stream ends the waiting read; without it the next line would wait for the
    // client.
    stream_.close();
    watchDone_.wait();
  }
  watcherStopping_ = true;
  watchWanted_.set();
  // The task must have left its loop before the members it uses are destroyed.
  watcherExited_.wait();
}

void Http1Input::releaseIfEmpty() {
  if (start_ != end_ || buf_.empty()) return;
  returnConnectionBuffer(std::move(buf_));
  // A moved-from string has no specified content, and ensureBuffer relies on empty() to know that
  // a buffer must be taken.
  buf_ = std::string();
  start_ = end_ = 0;
  giveBackHeadBytes();
}

}  // namespace https
