// The memory that unfinished request heads may hold across the process.
// Every connection reads the first kFreeHeadBytes of a head at once; a
// longer head grows its buffer only with bytes drawn from the process-wide
// budget of unfinished input (shared with HTTP/2 frames), and while that is
// spent the connection waits, unread. So honest requests are never refused, and clients that
// send endless heads cannot take the machine's memory.
#pragma once

#include <cstddef>

#include "https/runtime/shared_byte_budget.h"

namespace https::http1 {

constexpr size_t kFreeHeadBytes = 64 << 10;

SharedByteBudget& unfinishedHeadBudget();

}  // namespace https::http1
