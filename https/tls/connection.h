// A server-side TLS connection over an accepted TCP socket, driven through
// the TLS library's BIO interface by the calling task: the library only sees
// the bytes this class hands it, one checked record at a time, and writes its
// records into this class's output buffer, which goes out in one send where
// it fits.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "https/runtime/connection_info.h"
#include "https/runtime/runtime.h"
#include "https/runtime/stream.h"
#include "https/runtime/task_socket.h"
#include "https/tls/context.h"
#include "https/tls/quiet_connections.h"
#include "https/tls/record_check.h"
#include "support/result.h"

namespace https {

class TlsConnection final : public Stream {
 public:
  // Takes the accepted, non-blocking socket `fd`, registering it with the
  // worker of the calling task, which must be the task that uses the
  // connection. `remoteAddress` is the peer's "host:port" from the accept.
  TlsConnection(int fd, std::string remoteAddress, const TlsContext& context);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Runs the server side of the handshake; on failure the alert (if any)
  // has been sent and the error holds the text for the log.
  support::Status handshake();

  // What the handshake settled; valid after a successful handshake.
  const TlsState& state() const { return state_; }

  // "host:port" of the peer (IPv6 hosts in square brackets).
  const std::string& remoteAddress() const { return remote_; }

  support::Result<size_t> read(char* buf, size_t len) override;
  support::Status write(std::string_view data) override;
  void closeWrite() override;
  void close() override;
  bool watchHangUp(void (*onHangUp)(void*), void* context) override;
  void stopWatchingHangUp() override;
  void awaitInput() override;
  bool parkUntilInput(void (*resume)(void*), void* context, bool idle) override;
  void releaseBuffers() override;
  bool peerHungUp() override;

  // Closes the socket without sending anything.
  void abort();

  // Suspends until no read or write of another task is in progress.
  void waitUntilIdle();

 private:
  friend struct TlsBio;
  enum class Fill { kOk, kEof, kError, kWouldWait };
  enum class ReadStep { kData, kEnd, kFailed, kNeedInput };

  int bioRead(char* out, int len);
  int bioWrite(const char* data, int len);

  Fill fillInput(bool mayWait);
  ReadStep readRecord(char* buf, int want, int& got);
  ReadStep endOfInput();
  void pumpWatch();
  void endWatch(bool hungUp);
  const std::string& localAddress();
  support::Status flushOutput();
  void flushOutputNow();  // one non-blocking attempt, for alerts before closing
  void lockWrite();
  void unlockWrite();
  void sendPlainAlert(uint8_t alert);
  support::Error failure();
  void releaseIdleBuffers();
  bool mayReadAtOnce();
  static void releaseWhenQuiet(void* self);
  static void resumeParked(void* self);
  void noteOutgoing(const char* data, size_t len);

  TaskSocket socket_;
  SSL* ssl_;
  HandshakeNotes notes_;
  TlsState state_;
  std::string remote_;
  std::string local_;  // made when an error text needs it

  // Plaintext read ahead while watching for a hang-up, for the next read.
  std::string readAhead_;
  void (*onHangUp_)(void*) = nullptr;
  void* hangUpContext_ = nullptr;

  // Input not yet handed to the library, and the unread rest of the record
  // being handed over.
  char* in_ = nullptr;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  size_t recordLeft_ = 0;
  RecordRules rules_;
  bool failAfterHeader_ = false;  // a refused header went to the library, whose alert answers it
  bool inputFailed_ = false;
  std::string recordError_;
  support::Error transportError_;  // why the socket failed, when it did
  bool eof_ = false;

  // Output of the library not yet sent; sending_ is the part on its way.
  std::string out_;
  std::string sending_;
  size_t outRecordLeft_ = 0;  // bytes of an outgoing record still to scan
  bool serverEncrypting_ = false;

  // While parked: the waiting connection's place on the worker's quiet list,
  // and what to call when input arrives.
  QuietWait parkedQuiet_{&TlsConnection::releaseWhenQuiet, this};
  void (*resumeParked_)(void*) = nullptr;
  void* parkedContext_ = nullptr;

  bool writeLocked_ = false;
  Event writeUnlocked_;
  int activeOps_ = 0;
  Event idle_;
  bool closed_ = false;
  bool closeNotifySent_ = false;
  std::optional<support::Error> readError_;
  std::optional<support::Error> writeError_;
};

}  // namespace https
