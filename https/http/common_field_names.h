// A table of the field names that ordinary requests and responses carry,
// with their canonical spelling, so that the usual names are recognised in
// any case ("user-agent" from HTTP/2, "USER-AGENT" or "User-Agent" from
// HTTP/1.x) by comparing a few 8-byte words instead of converting them one
// character at a time.
#pragma once

#include <string_view>

namespace https {

// The canonical spelling (static storage) of `name` when it is in the table,
// compared without regard to ASCII case; else an empty view.
std::string_view commonFieldName(std::string_view name);

// Every name of the table in canonical spelling, for tests.
std::string_view commonFieldNameAt(size_t index);
size_t commonFieldNameCount();

}  // namespace https
