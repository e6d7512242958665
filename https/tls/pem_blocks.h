// A walk over the PEM blocks of a text ("-----BEGIN TYPE-----", base64 body,
// "-----END TYPE-----"). Text outside blocks is ignored; a malformed block is
// skipped and the search goes on after its first line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace https {

struct PemBlock {
  std::string type;   // e.g. "CERTIFICATE", "RSA PRIVATE KEY"
  std::string bytes;  // the decoded body
};

// Returns the next well-formed block of `rest` and advances `rest` past it;
// returns nothing when no block is left.
std::optional<PemBlock> nextPemBlock(std::string_view& rest);

}  // namespace https
