// The checks of incoming TLS record headers (first record, fixed version,
// length, unencrypted alerts).
//
// The first byte picks the rules (first record or not, version fixed or
// not, plaintext or not); the rest is what has arrived. Invariants:
// - fewer than 5 bytes always need more;
// - an accepted record has a header and a length within the limit, and its
//   size is the header plus that length; an accepted first record is a
//   handshake or alert record whose version's first byte is below 0x10;
//   with a fixed version an accepted record carries that version;
// - a refusal names an alert and a "tls: " text;
// - the verdict on a header is final: more bytes after it never change an
//   accepted or refused verdict, and a record that needed more is judged
//   the same whatever follows, once enough has arrived.
#include <string>

#include "fuzz_check.h"
#include "https/tls/record_check.h"

namespace {

using https::RecordVerdict;

bool sameVerdict(const RecordVerdict& a, const RecordVerdict& b) {
  return a.kind == b.kind && a.recordSize == b.recordSize && a.alert == b.alert && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  https::RecordRules rules;
  rules.firstRecord = (data[0] & 1) != 0;
  rules.plaintext = (data[0] & 2) != 0;
  static constexpr uint16_t kVersions[] = {0, 0x0301, 0x0302, 0x0303};
  rules.fixedVersion = kVersions[(data[0] >> 2) & 3];
  const std::string_view available = fuzz::asText(data + 1, size - 1);

  const RecordVerdict v = https::checkIncomingRecord(available, rules);
  if (available.size() < https::kRecordHeaderSize) FUZZ_CHECK(v.kind == RecordVerdict::kNeedMore);

  if (v.kind == RecordVerdict::kAccept) {
    const auto* h = reinterpret_cast<const uint8_t*>(available.data());
    const size_t length = static_cast<size_t>(h[3] << 8 | h[4]);
    FUZZ_CHECK(length <= https::kMaxCiphertextLength);
    FUZZ_CHECK(v.recordSize == https::kRecordHeaderSize + length);
    if (rules.firstRecord) FUZZ_CHECK((h[0] == 21 || h[0] == 22) && h[1] < 0x10);
    if (rules.fixedVersion != 0) FUZZ_CHECK((h[1] << 8 | h[2]) == rules.fixedVersion);
  } else if (v.kind == RecordVerdict::kRefuse) {
    FUZZ_CHECK(v.alert != 0);
    FUZZ_CHECK_MSG(v.error.starts_with("tls: "), v.error);
  }

  std::string longer(available);
  longer += std::string(8, '\x02');
  const RecordVerdict w = https::checkIncomingRecord(longer, rules);
  if (v.kind != RecordVerdict::kNeedMore) FUZZ_CHECK(sameVerdict(v, w));
  FUZZ_CHECK(w.kind != RecordVerdict::kNeedMore || longer.size() < https::kRecordHeaderSize + 2);
  return 0;
}
