// Operating-system error descriptions in the lower-case wording that the
// programs print ("no such file or directory", "permission denied", ...).
// strerror() capitalises its texts, so the project keeps its own table.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

// The description of errno value `err`, e.g. "is a directory" for EISDIR.
// Unknown values give "errno <n>".
std::string osErrorText(int err);

// "<op> <path>: <description>", e.g. "open certs/localhost.cert: no such file or directory",
// with the code ErrorCode::kOs.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace support
