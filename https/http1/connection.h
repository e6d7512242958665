// The HTTP/1.x side of a connection: reads requests one after another,
// answers malformed ones itself, runs the route table for the others, and
// keeps the connection open or closes it (gracefully when a request body was
// given up) as each response decides.
#pragma once

#include <functional>

#include "https/runtime/connection_info.h"
#include "https/http/router.h"
#include "https/runtime/stream.h"

namespace https::http1 {

// Serves HTTP/1.x on `stream` until the connection is finished. Must run in
// a task; returns with no other task of the connection left running.
void serveHttp1(Stream& stream, const ConnectionInfo& info, Router& router);

// Serves HTTP/1.x on `stream` like serveHttp1(), but holds no task while the
// connection waits for its client's next request (when the stream can park):
// the call may return before the connection is finished, which then goes on
// on new tasks of the caller's task group. `finished()` is called on the
// task that finishes it, once no other task of the connection is left;
// `stream` and `info` must stay until then.
void serveHttp1Parking(Stream& stream, const ConnectionInfo& info, Router& router,
                       std::function<void()> finished);

}  // namespace https::http1
