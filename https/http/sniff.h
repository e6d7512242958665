// Content sniffing: the media type of a body judged from its first bytes by an
// ordered table of signatures. Works on the caller's bytes only; no state, no
// allocation.
#pragma once

#include <cstddef>
#include <string_view>

namespace https {

// Only this many leading bytes of a body are ever looked at.
constexpr size_t kSniffLength = 512;

// The type given by the first signature that matches the first kSniffLength
// bytes of `data`; "application/octet-stream" when none does.
std::string_view detectContentType(std::string_view data);

}  // namespace https
