// The server-wide TLS context: the certificate pair and the fixed settings
// installed in the TLS library, and the callbacks through which the server
// makes its own handshake decisions (from the ClientHello), resumes sessions
// by ticket under one per-process key, and picks the application protocol.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "https/tls/certificate_pair.h"
#include "https/tls/negotiation.h"
#include "support/result.h"

namespace https {

// What one connection's handshake callbacks learned and decided.
struct HandshakeNotes {
  bool decided = false;  // the ClientHello has been processed
  Negotiation decision;
  ClientHelloInfo hello;
  std::string error;       // own error text when a callback failed the handshake
  int alertReceived = -1;  // (level << 8) | description of the last alert received
  int alertSent = -1;      // (level << 8) | description of the first alert sent
  bool handshakeDone = false;
};

class TlsContext {
 public:
  // Installs the pair and the settings; announces "h2" when `http2`.
  static support::Result<std::unique_ptr<TlsContext>> create(const CertificatePair& pair, bool http2);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server-side connection object whose callbacks write to `notes`.
  SSL* newConnection(HandshakeNotes* notes) const;

  KeyKind keyKind() const { return key_; }
  const std::vector<std::string>& protocols() const { return protocols_; }
  const std::string& protocolsWire() const { return protocolsWire_; }

 private:
  TlsContext() = default;

  SSL_CTX* ctx_ = nullptr;
  KeyKind key_ = KeyKind::Other;
  std::vector<std::string> protocols_;
  std::string protocolsWire_;  // length-prefixed list, for NPN
};

}  // namespace https
