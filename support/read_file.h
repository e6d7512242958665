// Reading a whole file, with the operating system's wording on failure.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

// The file's bytes; "open <path>: <reason>" when it cannot be opened and
// "read <path>: <reason>" when it cannot be read (a directory gives "is a
// directory"). The file is closed again on every path.
Result<std::string> readWholeFile(std::string_view path);

}  // namespace support
