#include "https/tls/connection.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include "https/runtime/socket_address.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "https/runtime/runtime_asio.h"
#include "https/runtime/worker_stack.h"
#include "https/tls/quiet_connections.h"
#include "https/tls/settings.h"
#include "support/os_error.h"

namespace https {
namespace {

using support::Error;
using support::ErrorCode;

constexpr uint8_t kTypeChangeCipherSpec = 20;
// Room for one whole maximal record and the start of the next.
constexpr size_t kInputBufferSize = 32 * 1024;
constexpr size_t kMaxPooledInputBuffers = 64;
// Plaintext handed to the library per encryption round; its records leave
// in one send.
constexpr size_t kWriteChunk = 64 * 1024;

// Input buffers are held only while a connection has unread bytes; an idle
// connection gives its buffer back to the worker's pool.
struct InputPool {
  std::vector<char*> free;
  ~InputPool() {
    for (char* b : free) delete[] b;
  }
};
thread_local InputPool inputPool;

char* acquireInput() {
  if (!inputPool.free.empty()) {
    char* b = inputPool.free.back();
    inputPool.free.pop_back();
    return b;
  }
  return new char[kInputBufferSize];
}

void releaseInput(char* b) {
  if (inputPool.free.size() < kMaxPooledInputBuffers) {
    inputPool.free.push_back(b);
  } else {
    delete[] b;
  }
}

// Counts a read or write in progress, so that the connection is not torn
// down under a task that still uses it.
class ActiveOp {
 public:
  ActiveOp(int& count, Event& idle) : count_(count), idle_(idle) {
    ++count_;
    idle_.reset();
  }
  ~ActiveOp() {
    if (--count_ == 0) idle_.set();
  }

 private:
  int& count_;
  Event& idle_;
};

// Runs one call into the TLS library on the worker's deep stack: the library
// never suspends (its BIO only hands over buffered bytes), and its handshake
// and record work would otherwise leave deep pages on every task stack.
template <class Call>
int onDeepStack(Call&& call) {
  int result = 0;
  onWorkerStack([&] { result = call(); });
  return result;
}

}  // namespace

// The BIO through which the library reads and writes: it calls back into
// the connection, never touching the socket itself.
struct TlsBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "task socket");
      BIO_meth_set_read(meth, [](BIO* b, char* out, int len) {
        return static_cast<TlsConnection*>(BIO_get_data(b))->bioRead(out, len);
      });
      BIO_meth_set_write(meth, [](BIO* b, const char* data, int len) {
        return static_cast<TlsConnection*>(BIO_get_data(b))->bioWrite(data, len);
      });
      BIO_meth_set_ctrl(meth,
                        [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      BIO_meth_set_create(meth, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return meth;
    }();
    return m;
  }
};

TlsConnection::TlsConnection(int fd, std::string remoteAddress, const TlsContext& context)
    : socket_(fd), remote_(std::move(remoteAddress)) {
  ssl_ = context.newConnection(&notes_);
  if (ssl_ != nullptr) {
    BIO* bio = BIO_new(TlsBio::method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
  }
}

TlsConnection::~TlsConnection() {
  abort();
  waitUntilIdle();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (in_ != nullptr) releaseInput(in_);
}

void TlsConnection::waitUntilIdle() {
  while (activeOps_ > 0) idle_.wait();
}

// ---- the library's side of the byte streams ----

int TlsConnection::bioRead(char* out, int len) {
  BIO* bio = SSL_get_rbio(ssl_);
  BIO_clear_retry_flags(bio);
  if (inputFailed_) return -1;
  std::string_view avail(in_ == nullptr ? nullptr : in_ + inStart_, inEnd_ - inStart_);
  while (recordLeft_ == 0) {
    if (failAfterHeader_) {
      inputFailed_ = true;
      return -1;
    }
    rules_.fixedVersion = notes_.decided && !notes_.decision.failed() ? notes_.decision.version : 0;
    RecordVerdict verdict = checkIncomingRecord(avail, rules_);
    if (verdict.kind == RecordVerdict::kNeedMore) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (verdict.kind == RecordVerdict::kSkip) {
      inStart_ += verdict.recordSize;
      avail.remove_prefix(verdict.recordSize);
      continue;
    }
    if (verdict.kind == RecordVerdict::kPeerEnded) {
      recordError_ = verdict.error;
      inputFailed_ = true;
      return -1;
    }
    if (verdict.versionForLibrary != 0) {
      in_[inStart_ + 1] = static_cast<char>(verdict.versionForLibrary >> 8);
      in_[inStart_ + 2] = static_cast<char>(verdict.versionForLibrary & 0xff);
    }
    if (verdict.kind == RecordVerdict::kRefuse) {
      recordError_ = verdict.error;
      if (rules_.firstRecord || (rules_.plaintext && !serverEncrypting_)) {
        sendPlainAlert(verdict.alert);
        inputFailed_ = true;
        return -1;
      }
      // The library answers this header with its own alert; the record
      // itself is never handed over.
      failAfterHeader_ = true;
      verdict.recordSize = kRecordHeaderSize;
    }
    if (static_cast<uint8_t>(avail[0]) == kTypeChangeCipherSpec) rules_.plaintext = false;
    rules_.firstRecord = false;
    recordLeft_ = verdict.recordSize;
  }
  if (avail.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min({static_cast<size_t>(len), recordLeft_, avail.size()});
  std::memcpy(out, avail.data(), n);
  inStart_ += n;
  recordLeft_ -= n;
  return static_cast<int>(n);
}

int TlsConnection::bioWrite(const char* data, int len) {
  BIO_clear_retry_flags(SSL_get_wbio(ssl_));
  if (!serverEncrypting_) noteOutgoing(data, static_cast<size_t>(len));
  out_.append(data, static_cast<size_t>(len));
  return len;
}

// Watches the outgoing records until the server's ChangeCipherSpec, after
// which alerts can no longer be written in the clear.
void TlsConnection::noteOutgoing(const char* data, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    if (outRecordLeft_ > 0) {
      size_t n = std::min(outRecordLeft_, len - pos);
      outRecordLeft_ -= n;
      pos += n;
      continue;
    }
    if (len - pos < kRecordHeaderSize) return;  // the library writes whole headers
    const auto* h = reinterpret_cast<const uint8_t*>(data + pos);
    if (h[0] == kTypeChangeCipherSpec) serverEncrypting_ = true;
    outRecordLeft_ = kRecordHeaderSize + static_cast<size_t>(h[3] << 8 | h[4]);
  }
}

void TlsConnection::sendPlainAlert(uint8_t alert) {
  uint16_t version = rules_.fixedVersion != 0 ? rules_.fixedVersion : kVersionTls10;
  char record[] = {21, static_cast<char>(version >> 8), static_cast<char>(version & 0xff), 0, 2,
                   2,  static_cast<char>(alert)};
  out_.append(record, sizeof record);
}

// ---- socket side ----

// The peer's and our own address are known from the accept; our own is looked
// up only for an error text.
const std::string& TlsConnection::localAddress() {
  if (local_.empty()) local_ = localAddressText(socket_.fd());
  return local_;
}

// Reads more input from the socket. A drained socket is not tried again until
// the event loop reports new bytes; meanwhile an empty input buffer goes back
// to the pool. Without `mayWait` that case returns kWouldWait instead.
TlsConnection::Fill TlsConnection::fillInput(bool mayWait) {
  while (true) {
    if (closed_) {
      transportError_ = Error("use of closed network connection", ErrorCode::kClosed);
      return Fill::kError;
    }
    if (!socket_.mayBeReadable()) {
      if (in_ != nullptr && inEnd_ == inStart_) {
        releaseInput(in_);
        in_ = nullptr;
      }
      if (!mayWait) return Fill::kWouldWait;
      socket_.waitReadable();
      continue;
    }
    if (in_ == nullptr) {
      in_ = acquireInput();
      inStart_ = inEnd_ = 0;
    } else if (inStart_ > 0) {
      std::memmove(in_, in_ + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    ssize_t n = socket_.tryReceive(in_ + inEnd_, kInputBufferSize - inEnd_);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      return Fill::kOk;
    }
    if (n == 0) {
      eof_ = true;
      return Fill::kEof;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      transportError_ = Error(
          "read tcp " + localAddress() + "->" + remote_ + ": " + support::osErrorText(errno), ErrorCode::kOs);
      return Fill::kError;
    }
  }
}

void TlsConnection::lockWrite() {
  while (writeLocked_) {
    writeUnlocked_.reset();
    writeUnlocked_.wait();
  }
  writeLocked_ = true;
}

void TlsConnection::unlockWrite() {
  writeLocked_ = false;
  writeUnlocked_.set();
}

support::Status TlsConnection::flushOutput() {
  while (!out_.empty()) {
    sending_.swap(out_);
    out_.clear();
    size_t pos = 0;
    while (pos < sending_.size()) {
      if (closed_) return Error("use of closed network connection", ErrorCode::kClosed);
      ssize_t n = socket_.trySend(sending_.data() + pos, sending_.size() - pos);
      if (n > 0) {
        pos += static_cast<size_t>(n);
        if (pos < sending_.size()) socket_.waitWritable();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error("write tcp " + localAddress() + "->" + remote_ + ": " + support::osErrorText(errno),
                     ErrorCode::kOs);
      }
      socket_.waitWritable();
    }
    sending_.clear();
  }
  return {};
}

// What a connection holds for traffic in flight: the library's record
// buffers, the input buffer when it is empty and the output buffers when no
// write is in progress. The library keeps buffers that still hold part of a
// record; the next read or write takes what it needs again.
void TlsConnection::releaseBuffers() {
  if (closed_ || ssl_ == nullptr) return;
  releaseIdleBuffers();
  if (!writeLocked_) {
    if (out_.empty()) std::string().swap(out_);
    std::string().swap(sending_);
  }
  (void)SSL_free_buffers(ssl_);
}

void TlsConnection::flushOutputNow() {
  if (writeLocked_ || out_.empty() || closed_) return;
  (void)socket_.trySend(out_.data(), out_.size());
  out_.clear();
}

void TlsConnection::releaseIdleBuffers() {
  if (in_ != nullptr && inStart_ == inEnd_) {
    releaseInput(in_);
    in_ = nullptr;
    inStart_ = inEnd_ = 0;
  }
}

// The error of a failed handshake or read, from the most specific source:
// our own record checks and decisions, then an alert from the peer, then the
// transport, then the alert the library sent.
Error TlsConnection::failure() {
  Error error;
  if (!recordError_.empty()) {
    error = Error(recordError_);
  } else if (!notes_.error.empty()) {
    error = Error(notes_.error);
  } else if (notes_.alertReceived >= 0 && (notes_.alertReceived & 0xff) == kAlertCloseNotify) {
    error = Error("EOF", ErrorCode::kEndOfInput);
  } else if (notes_.alertReceived >= 0 && (notes_.alertReceived >> 8) == 2) {
    error = Error("remote error: " + alertText(static_cast<uint8_t>(notes_.alertReceived & 0xff)));
  } else if (!transportError_.text().empty()) {
    error = transportError_;
  } else if (notes_.alertSent >= 0) {
    error = Error(alertText(static_cast<uint8_t>(notes_.alertSent & 0xff)));
  } else {
    unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    error = Error(std::string("tls: ") + (reason != nullptr ? reason : "internal error"));
  }
  ERR_clear_error();
  return error;
}

// ---- the stream ----

support::Status TlsConnection::handshake() {
  if (ssl_ == nullptr) return Error("tls: cannot create connection");
  ActiveOp op(activeOps_, idle_);
  while (true) {
    int r = onDeepStack([this] { return SSL_do_handshake(ssl_); });
    if (r == 1) {
      // The error queue is cleared only where a call failed; a callback may
      // still have left an entry behind.
      if (ERR_peek_error() != 0) ERR_clear_error();
      support::Status flushed = flushOutput();
      if (!flushed.ok()) return flushed;
      state_.version = static_cast<uint16_t>(SSL_version(ssl_));
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
      state_.cipherSuite = cipher != nullptr ? SSL_CIPHER_get_protocol_id(cipher) : 0;
      state_.didResume = SSL_session_reused(ssl_) == 1;
      if (!state_.didResume && notes_.decision.suite != nullptr &&
          state_.cipherSuite != notes_.decision.suite->code) {
        // Never expected: the library chose differently from the server.
        return Error("tls: internal error: negotiated suite differs from the server's choice");
      }
      const unsigned char* proto = nullptr;
      unsigned protoLen = 0;
      SSL_get0_alpn_selected(ssl_, &proto, &protoLen);
      if (protoLen == 0) SSL_get0_next_proto_negotiated(ssl_, &proto, &protoLen);
      state_.negotiatedProtocol.assign(reinterpret_cast<const char*>(proto), protoLen);
      state_.serverName = notes_.hello.serverName;
      notes_.hello = ClientHelloInfo();
      releaseIdleBuffers();
      return {};
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ && !inputFailed_) {
      support::Status flushed = flushOutput();
      if (!flushed.ok()) return flushed;
      Fill f = fillInput(true);
      if (f == Fill::kOk) continue;
      if (f == Fill::kEof) {
        bool midRecord = recordLeft_ > 0 || inEnd_ > inStart_;
        return Error(midRecord ? "unexpected EOF" : "EOF", ErrorCode::kEndOfInput);
      }
      return transportError_;
    }
    Error error = failure();
    flushOutputNow();
    return error;
  }
}

// One attempt to read plaintext from what is buffered, never suspending.
TlsConnection::ReadStep TlsConnection::readRecord(char* buf, int want, int& got) {
  if (eof_ && recordLeft_ == 0 && inStart_ == inEnd_) {
    // The peer closed without close_notify at a record boundary.
    return ReadStep::kEnd;
  }
  got = onDeepStack([&] { return SSL_read(ssl_, buf, want); });
  if (got > 0) return ReadStep::kData;
  int err = SSL_get_error(ssl_, got);
  if (err == SSL_ERROR_ZERO_RETURN) return ReadStep::kEnd;
  if (err == SSL_ERROR_WANT_READ && !inputFailed_) return ReadStep::kNeedInput;
  readError_ = failure();
  flushOutputNow();
  return ReadStep::kFailed;
}

// The socket ended: a clean end at a record boundary, else a failure.
TlsConnection::ReadStep TlsConnection::endOfInput() {
  if (recordLeft_ > 0 || inEnd_ > inStart_) {
    readError_ = Error("unexpected EOF", ErrorCode::kEndOfInput);
    return ReadStep::kFailed;
  }
  return ReadStep::kEnd;
}

support::Result<size_t> TlsConnection::read(char* buf, size_t len) {
  stopWatchingHangUp();
  if (!readAhead_.empty()) {
    size_t n = std::min(len, readAhead_.size());
    std::memcpy(buf, readAhead_.data(), n);
    readAhead_.erase(0, n);
    if (readAhead_.empty()) std::string().swap(readAhead_);
    return n;
  }
  if (readError_) return *readError_;
  if (len == 0) return size_t{0};
  if (closed_) return Error("use of closed network connection", ErrorCode::kClosed);
  ActiveOp op(activeOps_, idle_);
  int want = static_cast<int>(std::min(len, static_cast<size_t>(1) << 30));
  while (true) {
    int got = 0;
    ReadStep step = readRecord(buf, want, got);
    if (!out_.empty() && !writeLocked_) {
      lockWrite();
      (void)flushOutput();
      unlockWrite();
    }
    switch (step) {
      case ReadStep::kData: releaseIdleBuffers(); return static_cast<size_t>(got);
      case ReadStep::kEnd: return size_t{0};
      case ReadStep::kFailed: return *readError_;
      case ReadStep::kNeedInput: break;
    }
    Fill f = fillInput(true);
    if (f == Fill::kOk) continue;
    if (f == Fill::kEof) {
      if (endOfInput() == ReadStep::kEnd) return size_t{0};
      return *readError_;
    }
    readError_ = transportError_;
    return *readError_;
  }
}

// Whether a read may return without waiting for the peer; if not, the socket
// has been drained and the input buffer went back.
bool TlsConnection::mayReadAtOnce() {
  stopWatchingHangUp();
  if (!readAhead_.empty() || readError_ || eof_ || closed_) return true;
  if (in_ != nullptr && inEnd_ > inStart_) return true;
  // The rest of a record that a short read left in the library.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  ActiveOp op(activeOps_, idle_);
  switch (fillInput(false)) {
    case Fill::kWouldWait: return false;
    case Fill::kError: readError_ = transportError_; return true;
    case Fill::kOk:
    case Fill::kEof: return true;
  }
  return true;
}

void TlsConnection::releaseWhenQuiet(void* self) { static_cast<TlsConnection*>(self)->releaseBuffers(); }

void TlsConnection::awaitInput() {
  if (mayReadAtOnce()) return;
  // Nothing buffered: an idle connection waits here, holding no input
  // buffer, and gives back the rest once its peer stays quiet.
  ActiveOp op(activeOps_, idle_);
  QuietWait quiet(&TlsConnection::releaseWhenQuiet, this);
  quiet.begin();
  socket_.waitReadable();
}

bool TlsConnection::parkUntilInput(void (*resume)(void*), void* context, bool idle) {
  if (mayReadAtOnce()) return false;
  resumeParked_ = resume;
  parkedContext_ = context;
  if (idle) parkedQuiet_.begin();
  socket_.notifyWhenReadable(&TlsConnection::resumeParked, this);
  return true;
}

void TlsConnection::resumeParked(void* self) {
  auto* c = static_cast<TlsConnection*>(self);
  c->parkedQuiet_.end();
  void (*resume)(void*) = c->resumeParked_;
  c->resumeParked_ = nullptr;
  if (resume != nullptr) resume(c->parkedContext_);
}

bool TlsConnection::peerHungUp() {
  if (closed_ || readError_ || eof_) return true;
  pollfd p{socket_.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool TlsConnection::watchHangUp(void (*onHangUp)(void*), void* context) {
  if (closed_ || ssl_ == nullptr) return false;
  onHangUp_ = onHangUp;
  hangUpContext_ = context;
  // The first look happens from the event loop, after the caller goes on;
  // records already buffered are looked at without waiting for the socket.
  bool buffered = in_ != nullptr && inEnd_ > inStart_;
  socket_.notifyWhenReadable([](void* self) { static_cast<TlsConnection*>(self)->pumpWatch(); }, this,
                             buffered || eof_ || readError_.has_value());
  return true;
}

void TlsConnection::stopWatchingHangUp() {
  if (onHangUp_ == nullptr) return;
  onHangUp_ = nullptr;
  socket_.cancelNotify();
}

void TlsConnection::endWatch(bool hungUp) {
  void (*onHangUp)(void*) = onHangUp_;
  onHangUp_ = nullptr;
  socket_.cancelNotify();
  if (hungUp && onHangUp != nullptr) onHangUp(hangUpContext_);
}

// Reads ahead for a watch, from the event loop: plaintext ends the watch and
// waits for the next read; the end of the stream or a failure is a hang-up.
void TlsConnection::pumpWatch() {
  if (onHangUp_ == nullptr) return;
  if (readError_ || closed_) return endWatch(true);
  char peek[512];
  while (true) {
    int got = 0;
    switch (readRecord(peek, sizeof peek, got)) {
      case ReadStep::kData: readAhead_.assign(peek, static_cast<size_t>(got)); return endWatch(false);
      case ReadStep::kEnd:
      case ReadStep::kFailed: return endWatch(true);
      case ReadStep::kNeedInput: break;
    }
    switch (fillInput(false)) {
      case Fill::kOk: continue;
      case Fill::kWouldWait:
        socket_.notifyWhenReadable([](void* self) { static_cast<TlsConnection*>(self)->pumpWatch(); }, this);
        return;
      case Fill::kEof: (void)endOfInput(); return endWatch(true);
      case Fill::kError: readError_ = transportError_; return endWatch(true);
    }
  }
}

support::Status TlsConnection::write(std::string_view data) {
  if (writeError_) return *writeError_;
  if (closed_) return Error("use of closed network connection", ErrorCode::kClosed);
  ActiveOp op(activeOps_, idle_);
  lockWrite();
  while (!data.empty() && !writeError_) {
    size_t chunk = std::min(data.size(), kWriteChunk);
    int r = onDeepStack([&] { return SSL_write(ssl_, data.data(), static_cast<int>(chunk)); });
    if (r <= 0) {
      writeError_ = failure();
      break;
    }
    data.remove_prefix(static_cast<size_t>(r));
    support::Status flushed = flushOutput();
    if (!flushed.ok()) writeError_ = flushed.error();
  }
  unlockWrite();
  if (writeError_) return *writeError_;
  return {};
}

void TlsConnection::closeWrite() {
  if (closed_ || closeNotifySent_) return;
  ActiveOp op(activeOps_, idle_);
  lockWrite();
  closeNotifySent_ = true;
  if (notes_.handshakeDone) {
    onDeepStack([this] { return SSL_shutdown(ssl_); });
    ERR_clear_error();
    (void)flushOutput();
  }
  ::shutdown(socket_.fd(), SHUT_WR);
  unlockWrite();
}

void TlsConnection::close() {
  if (closed_) return;
  if (!closeNotifySent_ && notes_.handshakeDone && !writeLocked_ && ssl_ != nullptr) {
    closeNotifySent_ = true;
    onDeepStack([this] { return SSL_shutdown(ssl_); });
    ERR_clear_error();
    flushOutputNow();
  }
  abort();
}

void TlsConnection::abort() {
  if (closed_) return;
  closed_ = true;
  stopWatchingHangUp();
  socket_.close();
  // A read returns at once now: whoever waits parked goes on.
  if (resumeParked_ != nullptr) resumeParked(this);
}

}  // namespace https
