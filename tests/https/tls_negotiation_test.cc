// The server's handshake decisions for a ClientHello, in the order of its
// checks, and the checks of incoming record headers.
#include "https/tls/negotiation.h"

#include <gtest/gtest.h>

#include <string>

#include "https/tls/record_check.h"
#include "https/tls/settings.h"

namespace https {
namespace {

// A modern TLS 1.2 client offering everything the server knows.
ClientHelloInfo modernClient() {
  // Baseline hello for the negotiation tests. It passes the server's checks as it stands, so a
  // case built from it fails or changes only through what that case alters.
  ClientHelloInfo h;
  h.legacyVersion = 0x0303;
  // 0xCCA8 comes first here, yet the RSA case below expects 0xC02F. That difference shows that the
  // server's suite order decides and not the client's.
  h.cipherSuites = {0xCCA8, 0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA9, 0xC013, 0x009C, 0x002F};
  h.compressionMethods = {0};
  // Curve 23 is listed ahead of 29, but 29 is what the cases expect while both are present.
  // Swapping the two would stop the list from proving that the server's order counts.
  h.curves = {23, 29};
  h.pointFormats = {0};
  // This flag is separate from the list on the next line. The case without a signature list clears
  // only the flag and leaves the schemes filled in, and still expects the SHA-1 scheme 0x0203.
  h.hasSignatureAlgorithms = true;
  // 0x0804 is an RSA-PSS scheme that the server passes over. The search then goes on to 0x0403 for
  // an ECDSA key or to 0x0401 for an RSA key.
  h.signatureSchemes = {0x0804, 0x0403, 0x0401, 0x0201};
  return h;
}

// The rows fill this struct by position, so the order of the fields matters. A row that expects an
// error can stop after the alert, because the loop doesn't compare the remaining fields in that
// case.
struct NegotiationCase {
  std::string name;
  ClientHelloInfo hello;
  KeyKind key;
  // Expected outcome: either the error or the choices.
  std::string error;
  uint8_t alert = 0;
  uint16_t version = 0;
  uint16_t suite = 0;
  // 0 when the chosen suite does no elliptic-curve exchange, as with 0x009C.
  uint16_t curve = 0;
  // 0 when no scheme is negotiated: either the suite needs no signature from the server, or the
  // version is below TLS 1.2. The TLS 1.1 case has curve 29 and still scheme 0.
  uint16_t scheme = 0;
};

// Copies the baseline hello, lets the lambda alter the copy and returns it by value. Rows share no
// state, and each lambda shows the whole difference from modernClient().
template <class F>
ClientHelloInfo with(F change) {
  ClientHelloInfo h = modernClient();
  change(h);
  return h;
}

// Success rows pin the version, suite, curve and signature scheme, and refusals pin the text and
// alert. Rows with two problems at once fix the order of the checks, since only the first problem
// found is reported.
TEST(TlsNegotiation, ChecksInOrderAndChoicesInServerOrder) {
  const NegotiationCase cases[] = {
      {"modern client, RSA key", modernClient(), KeyKind::Rsa, "", 0, 0x0303, 0xC02F, 29, 0x0401},
      {"modern client, ECDSA key", modernClient(), KeyKind::Ecdsa, "", 0, 0x0303, 0xC02B, 29, 0x0403},
      {"TLS 1.3 and 1.2 offered", with([](auto& h) {
         // The highest version in the list is unknown to the server and must not end the
         // handshake. It settles on 0x0303, the next one offered.
         h.supportedVersions = {0x0304, 0x0303};
       }),
       KeyKind::Rsa, "", 0, 0x0303, 0xC02F, 29, 0x0401},
      {"only TLS 1.3", with([](auto& h) { h.supportedVersions = {0x0304}; }), KeyKind::Rsa,
       "tls: client offered only unsupported versions: [304]", kAlertProtocolVersion},
      {"SSL 3.0", with([](auto& h) { h.legacyVersion = 0x0300; }), KeyKind::Rsa,
       "tls: client offered an unsupported, maximum protocol version of 300", kAlertProtocolVersion},
      {"TLS 1.1 gets no TLS 1.2-only suite", with([](auto& h) { h.legacyVersion = 0x0302; }), KeyKind::Rsa,
       "", 0, 0x0302, 0xC013, 29, 0},
      {"no curve list: no ECDHE", with([](auto& h) { h.curves.clear(); }), KeyKind::Rsa, "", 0, 0x0303,
       0x009C, 0, 0},
      {"no uncompressed point format: no ECDHE", with([](auto& h) { h.pointFormats = {1}; }), KeyKind::Rsa,
       "", 0, 0x0303, 0x009C, 0, 0},
      {"no common curve, ECDSA key", with([](auto& h) { h.curves = {21}; }), KeyKind::Ecdsa,
       "tls: no cipher suite supported by both client and server", kAlertHandshakeFailure},
      {"curve in server order", with([](auto& h) {
         // Curve 29 is missing, so the next in the server's order is taken. That is 23, although
         // the client names it last.
         h.curves = {25, 24, 23};
       }),
       KeyKind::Rsa, "", 0, 0x0303, 0xC02F, 23, 0x0401},
      {"compression only", with([](auto& h) { h.compressionMethods = {1}; }), KeyKind::Rsa,
       "tls: client does not support uncompressed connections", kAlertHandshakeFailure},
      {"version is checked before compression", with([](auto& h) {
         // Both changes would be refused on their own. The expected text is the one about the
         // version, so the version check has to run first.
         h.compressionMethods = {1};
         h.legacyVersion = 0x0300;
       }),
       KeyKind::Rsa, "tls: client offered an unsupported, maximum protocol version of 300",
       kAlertProtocolVersion},
      {"renegotiation info", with([](auto& h) { h.renegotiationInfoNonEmpty = true; }), KeyKind::Rsa,
       "tls: initial handshake had non-empty renegotiation extension", kAlertHandshakeFailure},
      {"fallback from TLS 1.1", with([](auto& h) {
         // The client stays below the server's TLS 1.2 and adds the fallback signal 0x5600. Suite
         // 0xC013 would still fit at TLS 1.1, so the handshake gets past the suite choice and is
         // then refused for the fallback.
         h.legacyVersion = 0x0302;
         h.cipherSuites.push_back(0x5600);
       }),
       KeyKind::Rsa, "tls: client using inappropriate protocol fallback", kAlertInappropriateFallback},
      {"fallback signal at TLS 1.2 is fine", with([](auto& h) { h.cipherSuites.push_back(0x5600); }),
       KeyKind::Rsa, "", 0, 0x0303, 0xC02F, 29, 0x0401},
      {"no suite is reported before fallback", with([](auto& h) {
         // 0x009C needs TLS 1.2 and 0x5600 is a signal rather than a suite, so nothing is left to
         // choose at 0x0302. The suite error therefore hides the fallback error.
         h.legacyVersion = 0x0302;
         h.cipherSuites = {0x009C, 0x5600};
       }),
       KeyKind::Rsa, "tls: no cipher suite supported by both client and server", kAlertHandshakeFailure},
      {"no signature list: SHA-1", with([](auto& h) { h.hasSignatureAlgorithms = false; }), KeyKind::Ecdsa,
       "", 0, 0x0303, 0xC02B, 29, 0x0203},
      {"client's first usable pair", with([](auto& h) {
         // 0x0601 is skipped as unusable. Of the two usable schemes 0x0501 wins because the client
         // lists it before 0x0401: here the client's order counts, unlike for suites and curves.
         h.signatureSchemes = {0x0601, 0x0501, 0x0401};
       }),
       KeyKind::Rsa, "", 0, 0x0303, 0xC02F, 29, 0x0501},
      {"no usable pair", with([](auto& h) {
         h.signatureSchemes = {0x0804, 0x0601};
       }),
       KeyKind::Rsa, "tls: client doesn't support any common hash functions", kAlertHandshakeFailure},
      {"no usable pair matters only for ECDHE", with([](auto& h) {
         // The same lone 0x0804 that can't serve ECDHE does no harm here. With 0x009C the server
         // signs nothing in the key exchange, so the scheme list isn't consulted and curve and
         // scheme both stay 0.
         h.signatureSchemes = {0x0804};
         h.cipherSuites = {0x009C};
       }),
       KeyKind::Rsa, "", 0, 0x0303, 0x009C, 0, 0},
  };
  for (const NegotiationCase& c : cases) {
    // The AES preference is passed in as true instead of being asked of the processor, so the
    // expected suites hold on any machine.
    Negotiation n = negotiate(c.hello, c.key, suiteOrder(true), applicationProtocols(true));
    EXPECT_EQ(n.error, c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(n.alert, c.alert) << c.name;
      continue;
    }
    EXPECT_EQ(n.version, c.version) << c.name;
    // Must be an ASSERT, since the next line reads through the pointer.
    ASSERT_NE(n.suite, nullptr) << c.name;
    EXPECT_EQ(n.suite->code, c.suite) << c.name;
    EXPECT_EQ(n.curve, c.curve) << c.name;
    EXPECT_EQ(n.signatureScheme, c.scheme) << c.name;
  }
}

// Same hello and key as the first row above. Only the argument to suiteOrder differs, and it moves
// the result from 0xC02F to 0xCCA8.
TEST(TlsNegotiation, ChaChaFirstWithoutAesInstructions) {
  Negotiation n = negotiate(modernClient(), KeyKind::Rsa, suiteOrder(false), applicationProtocols(true));
  ASSERT_NE(n.suite, nullptr);
  EXPECT_EQ(n.suite->code, 0xCCA8);
}

// The first row offers http/1.1 ahead of h2 and still gets h2. With http2 off the same offer
// yields http/1.1. An offer with no match is no error: the protocol is left empty. NPN comes into
// play only for a client that sent no ALPN, as the last two rows show.
TEST(TlsNegotiation, ApplicationProtocolInServerOrder) {
  const struct {
    bool http2;
    std::vector<std::string> offered;  // empty with hasAlpn=false means no ALPN
    bool hasAlpn, hasNpn;
    std::string chosen;
    bool npn;
  } cases[] = {
      {true, {"http/1.1", "h2"}, true, false, "h2", false},
      {false, {"http/1.1", "h2"}, true, false, "http/1.1", false},
      {true, {"spdy/3"}, true, false, "", false},
      {true, {}, false, false, "", false},
      {true, {}, false, true, "", true},
      {true, {"h2"}, true, true, "h2", false},
  };
  for (const auto& c : cases) {
    ClientHelloInfo h = modernClient();
    // The flag and the list are set separately, because the hello records the presence of the
    // extension apart from its contents.
    h.hasAlpn = c.hasAlpn;
    h.alpn = c.offered;
    h.hasNpn = c.hasNpn;
    Negotiation n = negotiate(h, KeyKind::Rsa, suiteOrder(true), applicationProtocols(c.http2));
    EXPECT_EQ(n.protocol, c.chosen);
    EXPECT_EQ(n.offerNpn, c.npn);
  }
}

// Feeds extension bodies, without their type and length fields, into an initially blank hello and
// checks the fields they fill. The bodies contain zero bytes, so each string is given its length
// explicitly; otherwise it would end at the first zero.
TEST(TlsNegotiation, ExtensionBodiesAreRead) {
  ClientHelloInfo h;
  // The list length 0x000c is 12: one byte of name type, two bytes of name length and the nine
  // letters of localhost. With the two length bytes in front the body has 14 bytes.
  addClientHelloExtension(h, kExtServerName, std::string("\x00\x0c\x00\x00\x09localhost", 14));
  // Again 12 bytes of list: a length byte and two letters for h2, then a length byte and eight
  // letters for http/1.1.
  addClientHelloExtension(h, kExtAlpn, std::string("\x00\x0c\x02h2\x08http/1.1", 14));
  addClientHelloExtension(h, kExtSupportedGroups, std::string("\x00\x04\x00\x1d\x00\x17", 6));
  addClientHelloExtension(h, kExtPointFormats, std::string("\x01\x00", 2));
  // This list has a one-byte length, 4, for two versions of two bytes, whereas the groups above
  // have a two-byte length.
  addClientHelloExtension(h, kExtSupportedVersions, std::string("\x04\x03\x04\x03\x03", 5));
  addClientHelloExtension(h, kExtRenegotiationInfo, std::string("\x00", 1));
  EXPECT_EQ(h.serverName, "localhost");
  EXPECT_TRUE(h.hasAlpn);
  EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(h.curves, (std::vector<uint16_t>{29, 23}));
  EXPECT_EQ(h.pointFormats, (std::vector<uint8_t>{0}));
  EXPECT_EQ(h.supportedVersions, (std::vector<uint16_t>{0x0304, 0x0303}));
  EXPECT_FALSE(h.renegotiationInfoNonEmpty);
  // A first handshake carries an empty value here, which is the single zero byte used above. One
  // byte of content is enough to turn the flag on.
  addClientHelloExtension(h, kExtRenegotiationInfo, std::string("\x01\x00", 2));
  EXPECT_TRUE(h.renegotiationInfoNonEmpty);
}

// Numbers without a name, here 41 and 255, fall back to the form with the number in brackets.
TEST(TlsSettings, AlertTexts) {
  EXPECT_EQ(alertText(20), "tls: bad record MAC");
  EXPECT_EQ(alertText(48), "tls: unknown certificate authority");
  EXPECT_EQ(alertText(120), "tls: no application protocol");
  EXPECT_EQ(alertText(41), "tls: alert(41)");
  EXPECT_EQ(alertText(255), "tls: alert(255)");
}

struct RecordCase {
  std::string name;
  std::string bytes;
  // What the connection already knows when the header arrives. The same bytes can get another
  // verdict under other rules.
  RecordRules rules;
  RecordVerdict::Kind kind;
  std::string error;
  // Compared for refusals only.
  uint8_t alert = 0;
};

TEST(TlsRecordCheck, HeadersAreJudgedInOrder) {
  // The values are, in order: whether the client's hello is still awaited, the fixed version or 0
  // while there is none, and whether records are still unencrypted.
  const RecordRules first{true, 0, true};
  const RecordRules fixed12{false, 0x0303, true};
  const RecordRules encrypted{false, 0x0303, false};
  // The length limit is 0x4800, or 18432 bytes: 0x4801 is refused with 18433 in the text and
  // 0x4800 passes. An unencrypted alert is five header bytes plus level and description, so the
  // verdict waits until the bytes it needs have arrived. Once records are encrypted the alert body
  // can't be read, and a length of 0x1a is accepted.
  const RecordCase cases[] = {
      {"short header", std::string("\x16\x03\x01", 3), first, RecordVerdict::kNeedMore, ""},
      {"handshake", std::string("\x16\x03\x01\x00\x05", 5), first, RecordVerdict::kAccept, ""},
      {"close notify first", std::string("\x15\x03\x01\x00\x02\x01\x00", 7), first, RecordVerdict::kPeerEnded,
       "EOF"},
      {"fatal close notify first", std::string("\x15\x03\x01\x00\x02\x02\x00", 7), first,
       RecordVerdict::kPeerEnded, "EOF"},
      {"fatal alert first", std::string("\x15\x03\x01\x00\x02\x02\x46", 7), first, RecordVerdict::kPeerEnded,
       "remote error: tls: protocol version not supported"},
      {"fatal alert of no name first", std::string("\x15\x03\x01\x00\x02\x02\x01", 7), first,
       RecordVerdict::kPeerEnded, "remote error: tls: alert(1)"},
      {"warning first", std::string("\x15\x0f\xff\x00\x02\x01\x5a", 7), first, RecordVerdict::kSkip, ""},
      {"alert first, description still to come", std::string("\x15\x03\x01\x00\x02\x02", 6), first,
       RecordVerdict::kNeedMore, ""},
      {"alert after the hello is the library's", std::string("\x15\x03\x01\x00\x02\x02\x28", 7),
       RecordRules{false, 0, true}, RecordVerdict::kAccept, ""},
      {"version 0x0fff first", std::string("\x16\x0f\xff\x00\x05", 5), first, RecordVerdict::kAccept, ""},
      {"SSL 2", std::string("\x80\x2e\x01\x03\x01", 5), first, RecordVerdict::kRefuse,
       "tls: unsupported SSLv2 handshake received", kAlertProtocolVersion},
      {"HTTP", "GET / HTTP/1.1", first, RecordVerdict::kRefuse,
       "tls: first record does not look like a TLS handshake", kAlertUnexpectedMessage},
      {"implausible version", std::string("\x16\x10\x00\x00\x05", 5), first, RecordVerdict::kRefuse,
       "tls: first record does not look like a TLS handshake", kAlertUnexpectedMessage},
      {"oversized", std::string("\x16\x03\x03\x48\x01", 5), fixed12, RecordVerdict::kRefuse,
       "tls: oversized record received with length 18433", kAlertRecordOverflow},
      {"largest allowed", std::string("\x17\x03\x03\x48\x00", 5), encrypted, RecordVerdict::kAccept, ""},
      {"other version", std::string("\x16\x03\x01\x00\x05", 5), fixed12, RecordVerdict::kRefuse,
       "tls: received record with version 301 when expecting version 303", kAlertProtocolVersion},
      {"alert of three bytes", std::string("\x15\x03\x03\x00\x03\x02\x28\x00", 8), fixed12,
       RecordVerdict::kRefuse, "tls: unexpected message", kAlertUnexpectedMessage},
      {"alert level 3", std::string("\x15\x03\x03\x00\x02\x03\x28", 7), fixed12, RecordVerdict::kRefuse,
       "tls: unexpected message", kAlertUnexpectedMessage},
      {"alert level still to come", std::string("\x15\x03\x03\x00\x02", 5), fixed12, RecordVerdict::kNeedMore,
       ""},
      {"encrypted alert is the library's", std::string("\x15\x03\x03\x00\x1a", 5), encrypted,
       RecordVerdict::kAccept, ""},
  };
  for (const RecordCase& c : cases) {
    RecordVerdict v = checkIncomingRecord(c.bytes, c.rules);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.error, c.error) << c.name;
    if (c.kind == RecordVerdict::kRefuse) {
      EXPECT_EQ(v.alert, c.alert) << c.name;
    }
    // Both verdicts concern a whole alert record, so the size reported is 5 header bytes plus 2 of
    // content.
    if (c.kind == RecordVerdict::kSkip || c.kind == RecordVerdict::kPeerEnded) {
      EXPECT_EQ(v.recordSize, 7u) << c.name;
    }
  }
}

// Before the version is fixed the library is shown 3.x; the client's record
// version below 0x1000 only has to be plausible.
TEST(TlsRecordCheck, VersionShownToTheLibraryBeforeTheHello) {
  const RecordRules first{true, 0, true};
  const struct {
    std::string bytes;
    RecordRules rules;
    // 0 means the version needs no substitute. 0x0300 and 0x0304 already have major version 3,
    // while 0x0fff, 0x0002 and 0x0200 don't and are shown as 0x0301.
    uint16_t shown;
  } cases[] = {
      {std::string("\x16\x03\x01\x00\x05", 5), first, 0},
      {std::string("\x16\x03\x00\x00\x05", 5), first, 0},
      {std::string("\x16\x03\x04\x00\x05", 5), first, 0},
      {std::string("\x16\x0f\xff\x00\x05", 5), first, 0x0301},
      {std::string("\x16\x00\x02\x00\x05", 5), first, 0x0301},
      {std::string("\x16\x02\x00\x00\x05", 5), RecordRules{false, 0, true}, 0x0301},
      {std::string("\x17\x03\x03\x00\x05", 5), RecordRules{false, 0x0303, false}, 0},
  };
  for (const auto& c : cases) {
    RecordVerdict v = checkIncomingRecord(c.bytes, c.rules);
    // These rows have no names, so the bytes identify a failing one. PrintToString escapes the
    // unprintable ones.
    EXPECT_EQ(v.kind, RecordVerdict::kAccept) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(v.versionForLibrary, c.shown) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace https
