// The server's choices for one ClientHello: protocol version, ECDHE
// eligibility, cipher suite, curve, TLS 1.2 signature scheme and application
// protocol, made in a fixed order so that the first failing check decides
// the alert and the error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "https/tls/certificate_pair.h"
#include "https/tls/settings.h"

namespace https {

// What the server reads from a ClientHello.
struct ClientHelloInfo {
  uint16_t legacyVersion = 0;
  std::vector<uint16_t> supportedVersions;  // empty when the extension is absent
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods;
  std::vector<uint16_t> curves;
  std::vector<uint8_t> pointFormats;
  bool hasSignatureAlgorithms = false;
  std::vector<uint16_t> signatureSchemes;
  bool hasAlpn = false;
  std::vector<std::string> alpn;
  bool hasNpn = false;
  bool renegotiationInfoNonEmpty = false;
  std::string serverName;
  bool hasSessionTicket = false;
};

// TLS extension numbers the server reads.
enum ExtensionType : uint16_t {
  kExtServerName = 0,
  kExtSupportedGroups = 10,
  kExtPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSessionTicket = 35,
  kExtSupportedVersions = 43,
  kExtNextProtocol = 13172,
  kExtRenegotiationInfo = 0xff01,
};

// Records one extension's body in `hello`. Malformed bodies are left out
// (the handshake code of the library rejects them afterwards).
void addClientHelloExtension(ClientHelloInfo& hello, uint16_t type, std::string_view body);

struct Negotiation {
  // Set when the handshake must fail: the alert to send and the error text.
  uint8_t alert = 0;
  std::string error;

  uint16_t version = 0;
  bool ecdheAllowed = false;
  const CipherSuite* suite = nullptr;
  uint16_t curve = 0;            // ECDHE suites only
  uint16_t signatureScheme = 0;  // ECDHE suites under TLS 1.2 only
  std::string protocol;          // ALPN choice, "" for none
  bool offerNpn = false;         // announce the protocols through NPN

  bool failed() const { return !error.empty(); }
};

// Decides the handshake for `hello` with a server key of kind `key`, the
// server's suite order and its application protocols.
Negotiation negotiate(const ClientHelloInfo& hello, KeyKind key, const std::vector<const CipherSuite*>& order,
                      const std::vector<std::string>& protocols);

// Whether `suite` can serve a connection with this key, version and ECDHE
// eligibility (also the test for resuming a session under that suite).
bool suiteUsable(const CipherSuite& suite, KeyKind key, uint16_t version, bool ecdheAllowed);

}  // namespace https
