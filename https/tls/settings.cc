/*
 * Holds the server's fixed TLS choices: the cipher suites, their order of preference, the accepted
 * signature schemes, the application protocols and the alert texts. Suites live in one constant
 * table, and the two preference orders refer to it by code. The order is picked once, by whether
 * the processor has AES instructions, and is then shared by later callers.
 */
#include "https/tls/settings.h"

#include <cpuid.h>

namespace https {
namespace {

// The table in its own order; the last ten rows follow the first six in
// both server orders.
constexpr CipherSuite kSuites[] = {
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", true, KeyKind::Rsa, true,
     true},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", true, KeyKind::Rsa, true,
     true},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", true, KeyKind::Ecdsa,
     true, true},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", true, KeyKind::Ecdsa,
     true, true},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", true, KeyKind::Rsa,
     true, true},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", true,
     KeyKind::Ecdsa, true, true},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", true, KeyKind::Rsa, false, false},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", true, KeyKind::Ecdsa, false,
     false},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", true, KeyKind::Rsa, false, false},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", true, KeyKind::Ecdsa, false,
     false},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false, KeyKind::Rsa, true, false},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false, KeyKind::Rsa, true, false},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", false, KeyKind::Rsa, false, false},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", false, KeyKind::Rsa, false, false},
    // The two 3DES suites (0xC012, 0x000A) are missing: the TLS library of
    // the platform is built without 3DES, so they can never be negotiated.
};

// Each code listed here needs a row in kSuites; otherwise suiteOrder would store a null pointer,
// which negotiate dereferences.
constexpr uint16_t kAesOrder[] = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9, 0xC013,
                                  0xC009, 0xC014, 0xC00A, 0x009C, 0x009D, 0x002F, 0x0035};
// ChaCha20 comes first because it is faster than AES done in software. The array must stay as long
// as kAesOrder, whose size bounds the loop in suiteOrder.
constexpr uint16_t kNoAesOrder[] = {0xCCA8, 0xCCA9, 0xC02F, 0xC030, 0xC02B, 0xC02C, 0xC013,
                                    0xC009, 0xC014, 0xC00A, 0x009C, 0x009D, 0x002F, 0x0035};

struct AlertName {
  uint8_t number;
  const char* description;
};

constexpr AlertName kAlertNames[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record MAC"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "revoked certificate"},
    {45, "expired certificate"},
    {46, "unknown certificate"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "error decoding message"},
    {51, "error decrypting message"},
    {70, "protocol version not supported"},
    {71, "insufficient security level"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {120, "no application protocol"},
};

}  // namespace

// The pointer refers to the constant table, so it stays valid for the whole run and can be
// compared by address. An unknown code gives null.
const CipherSuite* findCipherSuite(uint16_t code) {
  for (const CipherSuite& s : kSuites) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

bool processorHasAes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Fails when the processor does not support leaf 1; that counts as having no AES instructions.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // Bit 25 of ECX in leaf 1 reports the AES instructions.
  return (ecx & (1u << 25)) != 0;
}

// Taking the answer as a parameter allows either order to be built whatever the processor.
std::vector<const CipherSuite*> suiteOrder(bool aesInstructions) {
  const uint16_t* codes = aesInstructions ? kAesOrder : kNoAesOrder;
  std::vector<const CipherSuite*> order;
  for (size_t i = 0; i < sizeof kAesOrder / sizeof kAesOrder[0]; ++i) {
    order.push_back(findCipherSuite(codes[i]));
  }
  return order;
}

const std::vector<const CipherSuite*>& serverSuiteOrder() {
  // Built on the first call; the language makes this initialization safe when several threads
  // arrive together.
  static const std::vector<const CipherSuite*> order = suiteOrder(processorHasAes());
  return order;
}

// The high byte is the hash and the low byte the signature algorithm. A scheme added here must
// keep that layout, as negotiate matches the low byte against the key.
bool isServerSignatureScheme(uint16_t scheme) {
  switch (scheme) {
    case 0x0401:  // SHA-256, RSA
    case 0x0403:  // SHA-256, ECDSA
    case 0x0501:  // SHA-384, RSA
    case 0x0503:  // SHA-384, ECDSA
    case kSchemeRsaSha1:
    case kSchemeEcdsaSha1: return true;
    default: return false;
  }
}

std::vector<std::string> applicationProtocols(bool http2) {
  // Order matters: negotiate takes the first entry the client also offers, so "h2" is preferred.
  if (http2) return {"h2", "http/1.1"};
  return {"http/1.1"};
}

// Alert 40 gives "tls: handshake failure"; a number without a row, such as 41, gives "tls:
// alert(41)".
std::string alertText(uint8_t alert) {
  for (const AlertName& a : kAlertNames) {
    if (a.number == alert) return std::string("tls: ") + a.description;
  }
  return "tls: alert(" + std::to_string(alert) + ")";
}

}  // namespace https
