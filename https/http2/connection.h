// The HTTP/2 side of a connection: the security check, the settings, the
// client preface, then one serve loop that feeds the connection's session
// (which holds all connection and stream state), a reader task that hands it
// bytes, a handler task per request and a writer task that sends what the
// session has written.
#pragma once

#include <functional>

#include "https/http/router.h"
#include "https/runtime/connection_info.h"
#include "https/runtime/stream.h"

namespace https::http2 {

// Serves HTTP/2 on `stream` until the connection is finished. Must run in a
// task; returns with no other task of the connection left running.
void serveHttp2(Stream& stream, const ConnectionInfo& info, Router& router);

// Serves HTTP/2 on `stream` like serveHttp2(), but holds no task while the
// connection is idle: the call may return before the connection is
// finished, which then goes on on new tasks of the caller's task group.
// `finished()` is called on the task that finishes it, once no other task
// of the connection is left; `stream` and `info` must stay until then.
void serveHttp2Parking(Stream& stream, const ConnectionInfo& info, Router& router,
                       std::function<void()> finished);

}  // namespace https::http2
