// Media types by file name extension.
#pragma once

#include <string_view>

namespace https {

// The media type for an extension such as ".css" (leading dot included), or
// "" when none is known. The built-in table is completed from the host type
// files once, at the first call; the text stays valid for the life of the
// process (the table never changes after that call).
std::string_view typeByExtension(std::string_view ext);

}  // namespace https
