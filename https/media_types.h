// Media types: by file name extension, and by sniffing the first bytes of content.
#pragma once

#include <string>
#include <string_view>

namespace https {

// The media type for an extension such as ".css" (leading dot included), or
// "" when none is known. The built-in table is completed from the host type
// files once, at the first call.
std::string typeByExtension(std::string_view ext);

// The media type of `data` judged from at most its first 512 bytes; never
// empty ("application/octet-stream" when nothing matches). Allocation-free.
std::string_view detectContentType(std::string_view data);

}  // namespace https
