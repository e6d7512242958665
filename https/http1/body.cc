/*
 * Delivers a request body piece by piece from the connection's input, either counting down a fixed
 * length or decoding chunks. reset() must come before each request's reads; read() then picks the
 * framing, and both kinds take their data through readRemaining(). The first failure is kept in
 * outcome_ and returned by later reads, so decoding never resumes in the middle of broken framing.
 * The observer hears of the first read and of the end, which lets the connection act at those
 * moments.
 */
#include "https/http1/body.h"

#include <algorithm>

#include "support/ascii.h"

namespace https::http1 {
namespace {

using support::Error;
using support::ErrorCode;

// The input ended before the body did.
Error unexpectedEnd() { return Error("unexpected EOF", ErrorCode::kEndOfInput); }

constexpr size_t kMaxChunkLineLength = 4096;

}  // namespace

void RequestBody::reset(int64_t contentLength, bool chunked, BodyObserver* observer) {
  observer_ = observer;
  chunked_ = chunked;
  declaredLength_ = chunked ? -1 : contentLength;
  remaining_ = chunked ? 0 : contentLength;
  inChunk_ = false;
  firstRead_ = true;
  closed_ = false;
  framingRefused_ = false;
  // A body without bytes starts out ended, without going through markEnded(), so the observer gets
  // no reachedEnd() call for it.
  ended_ = !chunked && contentLength <= 0;
  outcome_ = support::Status();
}

// Only flags the framing as refused and builds the error; the code in readChunked() stores it in
// outcome_.
Error RequestBody::refuse(std::string text) {
  framingRefused_ = true;
  return Error(std::move(text), ErrorCode::kMalformed);
}

// The guard limits the observer to one reachedEnd() call per body.
void RequestBody::markEnded() {
  if (ended_) return;
  ended_ = true;
  if (observer_ != nullptr) observer_->reachedEnd();
}

support::Result<size_t> RequestBody::read(char* buf, size_t len) {
  if (closed_) return Error("http: invalid Read on closed Body", ErrorCode::kClosed);
  if (!outcome_) return outcome_.error();
  // A result of 0 means the end only when len is not 0. An empty request returns here, before it
  // can trigger beforeFirstRead().
  if (ended_ || len == 0) return size_t{0};
  if (firstRead_) {
    firstRead_ = false;
    if (observer_ != nullptr) observer_->beforeFirstRead();
  }
  if (chunked_) return readChunked(buf, len);

  support::Result<size_t> n = readRemaining(buf, len);
  // The end is reported with the last bytes, not by an extra read: a length of 10 read through a
  // 4-byte buffer gives 4, 4 and 2, and the third read marks the end.
  if (n && remaining_ == 0) markEnded();
  return n;
}

// Needs remaining_ and len above 0, because a read of 0 bytes is taken as the input ending early.
support::Result<size_t> RequestBody::readRemaining(char* buf, size_t len) {
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(len)));
  support::Result<size_t> n = input_.read(buf, want);
  if (!n) {
    outcome_ = n.error();
    return n;
  }
  if (*n == 0) {
    outcome_ = unexpectedEnd();
    return outcome_.error();
  }
  remaining_ -= static_cast<int64_t>(*n);
  return n;
}

// Returns a line without its LF or CR LF, as a view into the input's buffer, so callers use it up
// before touching the input again. The limit holds whether or not the LF has arrived: one at index
// 4095 is accepted, one at 4096 refused.
support::Result<std::string_view> RequestBody::readLine() {
  for (;;) {
    std::string_view data = input_.buffered();
    size_t lf = data.find('\n');
    if (lf != std::string_view::npos) {
      if (lf >= kMaxChunkLineLength) return refuse("header line too long");
      std::string_view line = data.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      input_.consume(lf + 1);
      return line;
    }
    if (data.size() >= kMaxChunkLineLength) return refuse("header line too long");
    support::Result<size_t> n = input_.fill(kMaxChunkLineLength * 2);
    if (!n) return n.error();
    if (*n == 0) return unexpectedEnd();
  }
}

support::Status RequestBody::readChunkHeader() {
  support::Result<std::string_view> lineOr = readLine();
  if (!lineOr) return lineOr.error();
  std::string_view line = *lineOr;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Chunk extensions are dropped: "1A ;x=y" is cut to "1A ", trimmed to "1A" and read as 26.
  if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return refuse("empty hex number for chunk length");
  // Sixteen hex digits fill 64 bits exactly, so the loop below cannot overflow. Leading zeros
  // count toward the limit.
  if (line.size() > 16) return refuse("http chunk length too large");
  uint64_t size = 0;
  for (char c : line) {
    int d = support::hexDigitValue(c);
    if (d < 0) return refuse("invalid byte in chunk length");
    size = size * 16 + static_cast<uint64_t>(d);
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return refuse("http chunk length too large");
  remaining_ = static_cast<int64_t>(size);
  inChunk_ = true;
  return {};
}

support::Status RequestBody::readTrailer() {
  // Trailer fields are read and dropped up to the empty line.
  size_t total = 0;
  for (;;) {
    support::Result<std::string_view> line = readLine();
    if (!line) return line.error();
    if (line->empty()) return {};
    total += line->size();
    if (total > 1 << 20) return refuse("http: trailer too large");
  }
}

// For "5", "hello", "0" and an empty line, with a 3-byte buffer, the reads give "hel", then "lo",
// then 0. inChunk_ carries the position between calls, and the last read takes the zero chunk and
// the trailer before marking the end.
support::Result<size_t> RequestBody::readChunked(char* buf, size_t len) {
  for (;;) {
    if (!inChunk_) {
      if (support::Status s = readChunkHeader(); !s) {
        outcome_ = s;
        return s.error();
      }
      if (remaining_ == 0) {
        if (support::Status s = readTrailer(); !s) {
          outcome_ = s;
          return s.error();
        }
        inChunk_ = false;
        markEnded();
        return size_t{0};
      }
    }
    if (remaining_ > 0) {
      support::Result<size_t> n = readRemaining(buf, len);
      if (!n || remaining_ > 0) return n;
      // The chunk's data ends with CR LF; read it now so that the end of the
      // body is noticed as soon as the last data has been taken.
      // A fault there is reported by the next read, after these bytes.
      // The text is the same whatever went wrong; the code keeps the cause
      // (the input ended, the line was refused, the stream failed).
      support::Result<std::string_view> crlf = readLine();
      if (!crlf)
        outcome_ = Error("malformed chunked encoding", crlf.error().code());
      else if (!crlf->empty())
        outcome_ = refuse("malformed chunked encoding");
      inChunk_ = false;
      return n;
    }
  }
}

// Unread bytes stay in the input and ended_ is untouched, so the connection can tell a body closed
// early from one read to its end.
void RequestBody::close() { closed_ = true; }

RequestBody::Discard RequestBody::discard(int64_t limit) {
  // Discarding never sends the interim answer a client may wait for.
  firstRead_ = false;
  char scratch[4096];
  int64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, sizeof scratch));
    support::Result<size_t> n = read(scratch, want);
    if (!n) return Discard::failed;
    if (*n == 0) return ended_ ? Discard::reachedEnd : Discard::failed;
    total += static_cast<int64_t>(*n);
  }
  // Reaching the limit counts as too much even if the body ends right there. To accept a rest of
  // 262144 bytes the caller passes 262145, which leaves room for the read that finds the end.
  return Discard::tooMuch;
}

}  // namespace https::http1
