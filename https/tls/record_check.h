// The server's checks of each incoming TLS record header before the record
// is handed to the TLS library: the SSL 2 ClientHello, a plausible first
// record, the version once it is fixed, the length limit, the shape of alert
// records that arrive unencrypted, and alerts that come before the hello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace https {

constexpr size_t kRecordHeaderSize = 5;
constexpr size_t kMaxCiphertextLength = 16384 + 2048;

struct RecordRules {
  bool firstRecord = true;    // nothing has been accepted yet
  uint16_t fixedVersion = 0;  // the negotiated version, 0 while not fixed
  bool plaintext = true;      // the client has not switched to encryption yet
};

struct RecordVerdict {
  enum Kind {
    kAccept,
    kNeedMore,
    kRefuse,
    kSkip,       // a warning alert before the hello: dropped unseen by the library
    kPeerEnded,  // a close_notify or fatal alert before the hello: the client's end
  };
  Kind kind = kNeedMore;
  size_t recordSize = 0;  // header included, when accepted or skipped
  // When accepted and not 0: the version the library is shown in the
  // header. The library takes only 3.x before the version is fixed, while
  // any version below 0x1000 is a plausible start of a hello.
  uint16_t versionForLibrary = 0;
  uint8_t alert = 0;  // when refused: the alert to answer with
  std::string error;  // when refused or ended: the error text
};

// Judges the record at the start of `available` (which may hold less than
// the whole record).
RecordVerdict checkIncomingRecord(std::string_view available, const RecordRules& rules);

}  // namespace https
