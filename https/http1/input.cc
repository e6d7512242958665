#include "https/http1/input.h"

#include <algorithm>
#include <cstring>

#include "https/http1/head_budget.h"
#include "https/runtime/connection_buffers.h"

namespace https::http1 {

Input::Input(Stream& stream)
    : stream_(stream), headBytes_(unfinishedHeadBudget(), &Input::onHeadBytesReclaimed, this) {}

Input::~Input() {
  stopWatch();
  if (!buf_.empty()) returnConnectionBuffer(std::move(buf_));
}

bool Input::clientGone(void* self) { return static_cast<Input*>(self)->stream_.peerHungUp(); }

// The client stalled mid-head while others wait for the budget: the
// connection ends (its read fails), and its bytes go back with it.
void Input::onHeadBytesReclaimed(void* self) { static_cast<Input*>(self)->stream_.close(); }

bool Input::takeHeadBytes(size_t newSize) {
  const size_t held = std::max(buf_.size(), kFreeHeadBytes);
  if (newSize <= held) return true;
  return headBytes_.take(newSize - held, &Input::clientGone, this);
}

void Input::ensureBuffer() {
  if (!buf_.empty()) return;
  buf_ = takeSizedConnectionBuffer();
  start_ = end_ = 0;
}

void Input::consume(size_t n) {
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

bool Input::makeRoom(size_t maxBuffered) {
  ensureBuffer();
  if (end_ < buf_.size()) return true;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    return true;
  }
  if (buf_.size() < maxBuffered) {
    const size_t grown = std::min(maxBuffered, buf_.size() * 2);
    // May wait, unread, while other heads hold the budget.
    if (!takeHeadBytes(grown)) return false;
    buf_.resize(grown);
  }
  return true;
}

void Input::appendBytes(const char* data, size_t n) {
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

support::Result<size_t> Input::fill(size_t maxBuffered) {
  streamWatching_ = false;  // the stream's next read ends its watch
  if (watchRunning_) {
    size_t before = end_ - start_;
    awaitWatch();
    if (end_ - start_ > before) return end_ - start_ - before;
  }
  if (!failure_) return failure_.error();
  if (ended_) return size_t{0};
  // Between requests the buffer is taken only once the client has sent
  // something, so that an idle connection holds none.
  if (start_ == end_ && buf_.empty()) stream_.awaitInput();
  if (!makeRoom(maxBuffered)) {
    failure_ =
        support::Error("http: client left while its head waited for memory", support::ErrorCode::kClosed);
    return failure_.error();
  }
  if (end_ == buf_.size()) return size_t{0};
  // A head that holds budget bytes and waits for its client may lose them
  // (and its connection) if it stalls while others wait for the budget.
  const bool holdsHeadBytes = headBytes_.held() > 0 && maxBuffered > kFreeHeadBytes;
  if (holdsHeadBytes) headBytes_.setReclaimable(true);
  support::Result<size_t> n = stream_.read(buf_.data() + end_, buf_.size() - end_);
  if (holdsHeadBytes) headBytes_.setReclaimable(false);
  if (n && *n > 0 && headBytes_.held() > 0) headBytes_.noteProgress();
  if (!n) {
    failure_ = n.error();
    return n.error();
  }
  if (*n == 0) ended_ = true;
  end_ += *n;
  return *n;
}

support::Result<size_t> Input::read(char* dst, size_t len) {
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
        if (!n)
          failure_ = n.error();
        else if (*n == 0)
          ended_ = true;
        return n;
      }
    }
  }
  size_t n = std::min(len, end_ - start_);
  std::memcpy(dst, buf_.data() + start_, n);
  consume(n);
  return n;
}

void Input::startWatch(void (*onHangUp)(void*), void* context) {
  if (watchRunning_ || streamWatching_ || ended_ || !failure_ || watcherStopping_) return;
  if (stream_.watchHangUp(onHangUp, context)) {
    streamWatching_ = true;
    return;
  }
  watchRunning_ = true;
  onHangUp_ = onHangUp;
  hangUpContext_ = context;
  watchDone_.reset();
  watchWanted_.set();
  if (watcherStarted_) return;
  watcherStarted_ = true;
  spawn([this] { watchLoop(); });
}

void Input::watchLoop() {
  char peek[kPeekSize];  // on the watcher's own stack: the connection holds none
  for (;;) {
    watchWanted_.wait();
    watchWanted_.reset();
    if (watcherStopping_) break;
    support::Result<size_t> n = stream_.read(peek, sizeof peek);
    if (!n) {
      failure_ = n.error();
    } else if (*n == 0) {
      ended_ = true;
    } else {
      appendBytes(peek, *n);
    }
    if (!n || *n == 0) onHangUp_(hangUpContext_);
    watchRunning_ = false;
    watchDone_.set();
  }
  watcherExited_.set();
}

void Input::awaitWatch() {
  if (watchRunning_) watchDone_.wait();
}

void Input::stopWatch() {
  if (streamWatching_) {
    stream_.stopWatchingHangUp();
    streamWatching_ = false;
  }
  if (!watcherStarted_ || watcherStopping_) return;
  if (watchRunning_) {
    stream_.close();
    watchDone_.wait();
  }
  watcherStopping_ = true;
  watchWanted_.set();
  watcherExited_.wait();
}

bool Input::parkUntilInput(void (*resume)(void*), void* context) {
  if (start_ != end_ || !buf_.empty() || watcherStarted_ || ended_ || !failure_) return false;
  streamWatching_ = false;
  return stream_.parkUntilInput(resume, context, true);
}

void Input::releaseIfEmpty() {
  if (start_ != end_ || buf_.empty()) return;
  returnConnectionBuffer(std::move(buf_));
  buf_ = std::string();
  start_ = end_ = 0;
  headBytes_.giveBackAll();
}

}  // namespace https::http1
