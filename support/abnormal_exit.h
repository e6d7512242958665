// Abnormal termination: the way a program ends when it cannot go on at start.
//
// Writes "panic: <text>", an empty line and a trace of the calling thread's
// stack (a header line naming the task and its state, then one line per active
// call with its source position) to standard error, then exits with status 2.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

[[noreturn]] void abnormalExit(std::string_view text);
[[noreturn]] inline void abnormalExit(const Error& error) { abnormalExit(error.text()); }

// The stack trace of the calling thread as printed by abnormalExit, starting at
// the caller of this function. `skip` drops that many further frames.
std::string currentStackTrace(int skip = 0);

}  // namespace support
