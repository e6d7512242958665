// The standard logger: every log line of the server goes through it.
//
// A line is the local date and time ("2006/01/02 15:04:05 ", no fraction, no
// prefix) followed by the message, plus a line feed unless the message ends
// with one, written to standard error in one write(2) under the logger's lock.
// A line that standard error does not take (a closed pipe, say) is dropped.
#pragma once

#include <string_view>

namespace https {

void logLine(std::string_view message);

}  // namespace https
