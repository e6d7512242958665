// The memory that clients' unfinished input may hold across the process:
// HTTP/1 request heads past their free bytes and HTTP/2 frames past a
// connection's free input bytes draw from this one budget, sized from the
// machine's memory. While it is spent, a connection that wants more waits,
// unread, so clients that announce or send endless input cannot take the
// machine's memory.
#pragma once

#include "https/runtime/shared_byte_budget.h"

namespace https {

SharedByteBudget& unfinishedInputBudget();

}  // namespace https
