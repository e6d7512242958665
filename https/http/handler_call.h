// The call of a request's handler, for HTTP/1.x and HTTP/2 alike: the route
// table runs on the calling task, and an exception that a handler throws is
// caught there and reported in one log line, unless it is the sentinel a
// handler throws on purpose to abort its request quietly.
#pragma once

#include <string_view>

#include "https/http/request.h"
#include "https/http/response_writer.h"
#include "https/http/router.h"

namespace https {

// Thrown by a handler to abort its request without a log line.
struct AbortRequest {};

// Dispatches `request` through `router`. Returns false when the handler
// threw; the line "<protocol>: panic serving <remote address>: <exception
// text>\n<trace>" has then been written (nothing for AbortRequest), and the
// caller ends the request its protocol's way. `protocol` is "http" or "http2".
bool callHandler(Router& router, ResponseWriter& writer, Request& request, std::string_view protocol);

}  // namespace https
