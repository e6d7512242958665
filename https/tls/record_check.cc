/*
 * Judges a TLS record from its five header bytes, reading into the body only for unencrypted
 * alerts. The checks run in a fixed order and the first that applies decides the verdict, so the
 * more specific refusals stand before the general ones. The caller supplies the connection's state
 * through RecordRules; nothing is remembered here.
 */
#include "https/tls/record_check.h"

#include "https/tls/settings.h"
#include "support/number_text.h"

namespace https {
namespace {

constexpr uint8_t kTypeAlert = 21;
constexpr uint8_t kTypeHandshake = 22;
constexpr uint8_t kSsl2ClientHello = 1;
constexpr uint8_t kAlertLevelWarning = 1;
constexpr uint8_t kAlertLevelFatal = 2;

RecordVerdict refuse(uint8_t alert, std::string error) {
  RecordVerdict v;
  v.kind = RecordVerdict::kRefuse;
  v.alert = alert;
  v.error = std::move(error);
  return v;
}

// The library would answer any alert before a hello as an unexpected
// message; the client's alert is taken as the client means it instead.
RecordVerdict alertBeforeHello(uint8_t level, uint8_t description) {
  RecordVerdict v;
  v.recordSize = kRecordHeaderSize + 2;
  // Tested before the level, so a close_notify ends the connection even when sent as a warning.
  if (description == kAlertCloseNotify) {
    v.kind = RecordVerdict::kPeerEnded;
    v.error = "EOF";
  } else if (level == kAlertLevelFatal) {
    v.kind = RecordVerdict::kPeerEnded;
    v.error = "remote error: " + alertText(description);
  } else {
    v.kind = RecordVerdict::kSkip;
  }
  return v;
}

}  // namespace

RecordVerdict checkIncomingRecord(std::string_view available, const RecordRules& rules) {
  // A default verdict is kNeedMore.
  if (available.size() < kRecordHeaderSize) return {};
  const auto* h = reinterpret_cast<const uint8_t*>(available.data());
  uint8_t type = h[0];
  unsigned version = static_cast<unsigned>(h[1] << 8 | h[2]);
  size_t length = static_cast<size_t>(h[3] << 8 | h[4]);

  // An SSL 2 record starts with a two-byte length whose top bit is set,
  // followed by the message type.
  if (rules.firstRecord && (type & 0x80) != 0 && h[2] == kSsl2ClientHello) {
    return refuse(kAlertProtocolVersion, "tls: unsupported SSLv2 handshake received");
  }
  if (rules.fixedVersion != 0 && version != rules.fixedVersion) {
    return refuse(kAlertProtocolVersion, "tls: received record with version " + support::lowerHex(version) +
                                             " when expecting version " + support::lowerHex(rules.fixedVersion));
  }
  // An SSL 2 hello would also fail here, with a different alert, which is why it is tested
  // earlier.
  if (rules.firstRecord && ((type != kTypeHandshake && type != kTypeAlert) || version >= 0x1000)) {
    return refuse(kAlertUnexpectedMessage, "tls: first record does not look like a TLS handshake");
  }
  // Decided from the header alone, before the oversized body has to be buffered.
  if (length > kMaxCiphertextLength) {
    return refuse(kAlertRecordOverflow,
                  "tls: oversized record received with length " + std::to_string(length));
  }
  if (rules.plaintext && type == kTypeAlert) {
    if (length != 2) return refuse(kAlertUnexpectedMessage, alertText(kAlertUnexpectedMessage));
    // The level and description are the two body bytes, so seven bytes must be present.
    if (available.size() < kRecordHeaderSize + 2) return {};
    uint8_t level = h[5];
    if (level != kAlertLevelWarning && level != kAlertLevelFatal) {
      return refuse(kAlertUnexpectedMessage, alertText(kAlertUnexpectedMessage));
    }
    if (rules.firstRecord) return alertBeforeHello(level, h[6]);
  }
  // Accepting does not mean the record has fully arrived: a length of 512 gives a recordSize of
  // 517 even if only the header is available.
  RecordVerdict v;
  v.kind = RecordVerdict::kAccept;
  v.recordSize = kRecordHeaderSize + length;
  // A first record marked 0x0200 has major version 2 and is shown as TLS 1.0; 0x0303 is left as it
  // is.
  if (rules.fixedVersion == 0 && (version >> 8) != 3) v.versionForLibrary = kVersionTls10;
  return v;
}

}  // namespace https
