// The fixed TLS settings of the server: protocol versions, the cipher suite
// table and the server's order of it, the curves, the signature pairs, the
// application protocols, and the texts of the alerts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "https/tls/certificate_pair.h"

namespace https {

constexpr uint16_t kVersionTls10 = 0x0301;
constexpr uint16_t kVersionTls11 = 0x0302;
constexpr uint16_t kVersionTls12 = 0x0303;

struct CipherSuite {
  uint16_t code;
  const char* name;         // IANA name
  const char* libraryName;  // the name the TLS library knows it by
  bool ecdhe;               // ECDHE key exchange (else RSA key exchange)
  KeyKind key;              // key type the suite needs
  bool tls12Only;
  bool http2Allowed;
};

// The suite with this code point, or null if the server does not know it.
const CipherSuite* findCipherSuite(uint16_t code);

// Whether the processor has AES instructions (processor identification,
// function 1, ECX bit 25).
bool processorHasAes();

// The server's order of the suites for a processor with or without AES
// instructions; serverSuiteOrder() is the one for this processor, fixed once.
std::vector<const CipherSuite*> suiteOrder(bool aesInstructions);
const std::vector<const CipherSuite*>& serverSuiteOrder();

// Curves for ECDHE in the server's order of preference (TLS group ids).
constexpr uint16_t kCurveX25519 = 29;
constexpr uint16_t kCurveP256 = 23;
constexpr uint16_t kCurveP384 = 24;
constexpr uint16_t kCurveP521 = 25;
inline constexpr uint16_t kServerCurves[] = {kCurveX25519, kCurveP256, kCurveP384, kCurveP521};

// The TLS 1.2 signature schemes the server signs with: (SHA-256, SHA-384,
// SHA-1) x (RSA PKCS #1 v1.5, ECDSA).
bool isServerSignatureScheme(uint16_t scheme);
constexpr uint16_t kSchemeRsaSha1 = 0x0201;
constexpr uint16_t kSchemeEcdsaSha1 = 0x0203;

// The application protocols in the server's order: "h2" (only when HTTP/2
// is served) and "http/1.1".
std::vector<std::string> applicationProtocols(bool http2);

// Alert numbers used by the server itself.
enum Alert : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertInappropriateFallback = 86,
};

// "tls: " and the description of the alert, e.g. "tls: bad record MAC";
// numbers without a description give "tls: alert(<n>)".
std::string alertText(uint8_t alert);

}  // namespace https
