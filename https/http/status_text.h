// Reason phrases of status codes and the cached status lines of HTTP/1.x
// responses ("HTTP/1.1 200 OK\r\n").
#pragma once

#include <string>
#include <string_view>

namespace https {

// The reason phrase for `code`, or "" for a code without one.
std::string_view reasonPhrase(int code);

// Appends the status line with its CR LF to `out`: "HTTP/1.1" when
// `http11` (request version 1.1 or later), else "HTTP/1.0"; the code
// zero-padded to three digits; the phrase, or "status code NNN" for a code
// without one. Lines of known codes are built once and then shared.
void appendStatusLine(std::string& out, int code, bool http11);

}  // namespace https
