// What happens when a handler throws: the exception is caught on the
// connection's task and reported in one log line, unless it is the sentinel
// a handler throws on purpose to abort its request quietly.
#pragma once

#include <exception>
#include <string_view>

namespace https {

// Thrown by a handler to abort its request without a log line.
struct AbortRequest {};

// Writes "<prefix>: panic serving <remote address>: <exception text>\n<trace>"
// for `error` (nothing for AbortRequest). `prefix` is "http" or "http2".
void logHandlerPanic(std::string_view prefix, std::string_view remoteAddr, std::exception_ptr error);

}  // namespace https
