/*
 * Turns a ClientHello into the server's handshake choices in two stages. Extension bodies are
 * first parsed one at a time into a ClientHelloInfo, through a reader that checks its bounds.
 * negotiate then works from the filled struct and returns either a complete set of choices or a
 * result holding just an alert and its text. No state is kept between calls, so the extensions
 * must be recorded before negotiate runs: one that was not recorded counts as not sent.
 */
#include "https/tls/negotiation.h"

#include <algorithm>

#include "support/number_text.h"

namespace https {
namespace {

// Not a real cipher suite: a client adds this value to its suite list when it retries with a lower
// version than it supports.
constexpr uint16_t kFallbackScsv = 0x5600;
constexpr uint8_t kNullCompression = 0;
constexpr uint8_t kUncompressedPoint = 0;
constexpr uint8_t kSignatureRsa = 0x01;
constexpr uint8_t kSignatureEcdsa = 0x03;

// Consumes a view from the front. The fixed-size reads and bytes() leave the position alone when
// too little data is left. The reader owns nothing, so the underlying bytes must outlive it and
// its inner readers.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  bool u8(uint8_t* v) {
    if (data_.size() < 1) return false;
    *v = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  // Big-endian. The casts to uint8_t keep a byte of 0x80 or more from being sign-extended and
  // spoiling the other half.
  bool u16(uint16_t* v) {
    if (data_.size() < 2) return false;
    *v = static_cast<uint16_t>(static_cast<uint8_t>(data_[0]) << 8 | static_cast<uint8_t>(data_[1]));
    data_.remove_prefix(2);
    return true;
  }
  bool bytes(size_t n, std::string_view* v) {
    if (data_.size() < n) return false;
    *v = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  // A vector with a one- or two-byte length prefix.
  bool prefixed(int lengthBytes, Reader* inner) {
    // The prefix is already consumed if the body turns out too short, so callers give up after a
    // failure. With a one-byte prefix, 02 68 32 yields an inner reader over "h2".
    uint16_t n = 0;
    if (lengthBytes == 1) {
      uint8_t n8;
      if (!u8(&n8)) return false;
      n = n8;
    } else if (!u16(&n)) {
      return false;
    }
    std::string_view body;
    if (!bytes(n, &body)) return false;
    *inner = Reader(body);
    return true;
  }

 private:
  std::string_view data_;
};

// The list must fill the body exactly and hold whole pairs; `out` is replaced only on success. For
// a two-byte prefix, 00 04 00 1d 00 17 gives {0x001d, 0x0017}, and 00 00 is a valid empty list.
bool readU16List(std::string_view body, int lengthBytes, std::vector<uint16_t>* out) {
  Reader r(body), list("");
  if (!r.prefixed(lengthBytes, &list) || !r.empty()) return false;
  std::vector<uint16_t> values;
  uint16_t v;
  while (!list.empty()) {
    if (!list.u16(&v)) return false;
    values.push_back(v);
  }
  *out = std::move(values);
  return true;
}

bool offers(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Starts from a fresh Negotiation, so choices made before the failing check are not carried along.
// The text must not be empty, because failed() tests it.
Negotiation failure(uint8_t alert, std::string text) {
  Negotiation n;
  n.alert = alert;
  n.error = std::move(text);
  return n;
}

}  // namespace

void addClientHelloExtension(ClientHelloInfo& hello, uint16_t type, std::string_view body) {
  switch (type) {
    case kExtSupportedVersions: {
      Reader r(body), list("");
      if (!r.prefixed(1, &list)) return;
      uint16_t v;
      while (list.u16(&v)) hello.supportedVersions.push_back(v);
      return;
    }
    case kExtSupportedGroups: readU16List(body, 2, &hello.curves); return;
    case kExtPointFormats: {
      Reader r(body), list("");
      if (!r.prefixed(1, &list)) return;
      uint8_t f;
      while (list.u8(&f)) hello.pointFormats.push_back(f);
      return;
    }
    case kExtSignatureAlgorithms:
      // The flag is set only for a well-formed list. An empty one still sets it, so negotiate
      // finds no common scheme instead of taking the SHA-1 default.
      hello.hasSignatureAlgorithms = readU16List(body, 2, &hello.signatureSchemes);
      return;
    case kExtAlpn: {
      Reader r(body), list("");
      if (!r.prefixed(2, &list)) return;
      // Names are gathered aside so that one bad entry drops the whole list and hasAlpn stays as
      // it was.
      std::vector<std::string> names;
      while (!list.empty()) {
        Reader name("");
        if (!list.prefixed(1, &name)) return;
        std::string s;
        uint8_t c;
        while (name.u8(&c)) s += static_cast<char>(c);
        names.push_back(std::move(s));
      }
      hello.hasAlpn = true;
      hello.alpn = std::move(names);
      return;
    }
    case kExtNextProtocol: hello.hasNpn = true; return;
    case kExtRenegotiationInfo: {
      uint8_t n;
      Reader r(body);
      // The first byte is the length of the renegotiation data, which must be 0 in an initial
      // handshake.
      if (r.u8(&n) && n > 0) hello.renegotiationInfoNonEmpty = true;
      return;
    }
    case kExtServerName: {
      Reader r(body), list("");
      if (!r.prefixed(2, &list)) return;
      while (!list.empty()) {
        uint8_t nameType;
        Reader name("");
        if (!list.u8(&nameType) || !list.prefixed(2, &name)) return;
        // Type 0 is a host name. Entries of other types are stepped over, and the first host name
        // ends the search.
        if (nameType == 0) {
          std::string s;
          uint8_t c;
          while (name.u8(&c)) s += static_cast<char>(c);
          hello.serverName = std::move(s);
          return;
        }
      }
      return;
    }
    case kExtSessionTicket: hello.hasSessionTicket = true; return;
    default: return;
  }
}

bool suiteUsable(const CipherSuite& suite, KeyKind key, uint16_t version, bool ecdheAllowed) {
  if (suite.ecdhe && !ecdheAllowed) return false;
  if (suite.key != key) return false;
  if (suite.tls12Only && version < kVersionTls12) return false;
  return true;
}

Negotiation negotiate(const ClientHelloInfo& hello, KeyKind key, const std::vector<const CipherSuite*>& order,
                      const std::vector<std::string>& protocols) {
  Negotiation n;

  // Version: the client's highest, capped at TLS 1.2.
  uint16_t clientMax = hello.legacyVersion;
  // A recorded supported_versions list overrides the legacy version field.
  if (!hello.supportedVersions.empty()) {
    uint16_t best = 0;
    uint16_t highest = 0;
    for (uint16_t v : hello.supportedVersions) {
      // Masking keeps the low half of each byte: 0x3a3a becomes 0x0a0a and is skipped. Otherwise
      // such a value could pass for the client's highest version.
      if ((v & 0x0f0f) == 0x0a0a) continue;  // reserved placeholder values
      highest = std::max(highest, v);
      if (v >= kVersionTls10 && v <= kVersionTls12) best = std::max(best, v);
    }
    // Reached when the client lists something above TLS 1.2 but nothing in the served range, such
    // as 0x0304 alone. If even the highest value is below TLS 1.0, the later clientMax check
    // reports it.
    if (best == 0 && highest >= kVersionTls10) {
      std::string list = "[";
      for (size_t i = 0; i < hello.supportedVersions.size(); ++i) {
        if (i > 0) list += ' ';
        list += support::lowerHex(hello.supportedVersions[i]);
      }
      list += ']';
      return failure(kAlertProtocolVersion, "tls: client offered only unsupported versions: " + list);
    }
    clientMax = best != 0 ? best : highest;
  }
  if (clientMax < kVersionTls10) {
    return failure(kAlertProtocolVersion,
                   "tls: client offered an unsupported, maximum protocol version of " + support::lowerHex(clientMax));
  }
  // clientMax itself stays uncapped, since the fallback check below needs what the client offered.
  n.version = std::min(clientMax, kVersionTls12);

  // ECDHE needs a common curve and the uncompressed point format.
  bool commonCurve = false;
  for (uint16_t c : kServerCurves) commonCurve = commonCurve || offers(hello.curves, c);
  bool uncompressed = std::find(hello.pointFormats.begin(), hello.pointFormats.end(), kUncompressedPoint) !=
                      hello.pointFormats.end();
  // A hello without curves or point formats rules out the ECDHE suites, but the handshake can
  // still succeed with an RSA key exchange suite.
  n.ecdheAllowed = commonCurve && uncompressed;

  if (std::find(hello.compressionMethods.begin(), hello.compressionMethods.end(), kNullCompression) ==
      hello.compressionMethods.end()) {
    return failure(kAlertHandshakeFailure, "tls: client does not support uncompressed connections");
  }

  if (hello.renegotiationInfoNonEmpty) {
    return failure(kAlertHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
  }

  // The server's order decides: {"h2", "http/1.1"} against a client list of "http/1.1", "h2" picks
  // "h2". Without a match the protocol stays empty and the handshake goes on. NPN is considered
  // only when ALPN was not recorded.
  if (hello.hasAlpn) {
    for (const std::string& p : protocols) {
      if (std::find(hello.alpn.begin(), hello.alpn.end(), p) != hello.alpn.end()) {
        n.protocol = p;
        break;
      }
    }
  } else if (hello.hasNpn) {
    n.offerNpn = true;
  }

  // Checked before the suite search, which would otherwise find no suite for such a key and blame
  // the client with a handshake failure.
  if (key == KeyKind::Other) {
    return failure(kAlertInternalError, "tls: unsupported signing key type (unknown key)");
  }

  // The first usable suite in the server's order wins; the client's order has no influence. The
  // result borrows the pointer from `order`.
  for (const CipherSuite* suite : order) {
    if (offers(hello.cipherSuites, suite->code) && suiteUsable(*suite, key, n.version, n.ecdheAllowed)) {
      n.suite = suite;
      break;
    }
  }
  if (n.suite == nullptr) {
    return failure(kAlertHandshakeFailure, "tls: no cipher suite supported by both client and server");
  }

  // The server can do TLS 1.2, so a retry offering less was unnecessary. This comes after the
  // suite search, so a missing common suite is reported first.
  if (offers(hello.cipherSuites, kFallbackScsv) && clientMax < kVersionTls12) {
    return failure(kAlertInappropriateFallback, "tls: client using inappropriate protocol fallback");
  }

  if (n.suite->ecdhe) {
    // An ECDHE suite passes suiteUsable only if a common curve exists, so this loop always finds
    // one. The server's order decides.
    for (uint16_t c : kServerCurves) {
      if (offers(hello.curves, c)) {
        n.curve = c;
        break;
      }
    }
    if (n.version == kVersionTls12) {
      uint8_t wanted = key == KeyKind::Rsa ? kSignatureRsa : kSignatureEcdsa;
      // TLS 1.2 defines SHA-1 with the key's algorithm as the default when the client sends no
      // list.
      if (!hello.hasSignatureAlgorithms) {
        n.signatureScheme = key == KeyKind::Rsa ? kSchemeRsaSha1 : kSchemeEcdsaSha1;
      } else {
        // Here the client's order decides. The low byte names the signature algorithm: for an RSA
        // key and the list 0x0403, 0x0401, the first ends in 03 and is passed over, and 0x0401 is
        // chosen.
        for (uint16_t scheme : hello.signatureSchemes) {
          if ((scheme & 0xff) == wanted && isServerSignatureScheme(scheme)) {
            n.signatureScheme = scheme;
            break;
          }
        }
        if (n.signatureScheme == 0) {
          return failure(kAlertHandshakeFailure, "tls: client doesn't support any common hash functions");
        }
      }
    }
  }
  return n;
}

}  // namespace https
