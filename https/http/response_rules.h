// Rules about responses that the HTTP/1.x and HTTP/2 writers share: which
// statuses carry a body, the "Content-Length" value and the fixed-buffer
// decimal form of lengths. Field syntax itself (tokens, token search in
// values, canonical names, valid values) is in field_syntax.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "https/http/field_syntax.h"

namespace https {

// Statuses 100-199, 204 and 304 never carry a body.
bool bodyAllowedForStatus(int status);

// A "Content-Length" value as a decimal signed 64-bit number (an optional
// sign, then digits); nullopt when it is not one or when it is negative.
std::optional<int64_t> parseDeclaredLength(std::string_view value);

// Bytes of an unsigned decimal number at most.
constexpr size_t kMaxDecimalLength = 20;

// Writes `n` in decimal into `out`; returns the text within it.
std::string_view formatDecimal(uint64_t n, char (&out)[kMaxDecimalLength]);

// Appends a field value as it may be sent: CR and LF become spaces, leading
// and trailing spaces and tabs are removed.
void appendSanitizedValue(std::string& out, std::string_view value);

}  // namespace https
