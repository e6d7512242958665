// What a connection's protocol handlers learn about it: the peer's address
// and what the TLS handshake settled.
#pragma once

#include <cstdint>
#include <string>

namespace https {

// What the TLS handshake settled for the connection.
struct TlsState {
  uint16_t version = 0;      // 0x0301 .. 0x0303
  uint16_t cipherSuite = 0;  // IANA code point
  bool didResume = false;
  std::string negotiatedProtocol;  // "h2", "http/1.1" or ""
  std::string serverName;          // SNI, or ""
};

// What the connection handlers learn about their connection.
struct ConnectionInfo {
  std::string remoteAddr;  // "host:port", IPv6 hosts in square brackets
  TlsState tls;
};

}  // namespace https
