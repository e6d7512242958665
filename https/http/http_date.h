// HTTP dates: the 29-byte IMF-fixdate form used in "Date" and
// "Last-Modified", and parsing of the three date forms a client may send.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace https {

constexpr size_t kHttpDateLength = 29;

// Writes e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (UTC) into `out`; no allocation.
void formatHttpDate(time_t t, char (&out)[kHttpDateLength]);

// The current time in that form, formatted again only when the second
// changes (per thread; the text lives until the thread's next call).
std::string_view currentHttpDate();

// Reads IMF-fixdate, the obsolete RFC 850 form and the asctime form; nullopt
// when `text` is none of them.
std::optional<time_t> parseHttpDate(std::string_view text);

}  // namespace https
