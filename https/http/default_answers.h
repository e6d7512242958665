// The three answers the server composes itself, used by the route table and
// by handlers.
#pragma once

#include <cstddef>
#include <string_view>

#include "https/http/request.h"
#include "https/http/response_writer.h"

namespace https {

// Status `code`, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body `message` and a line feed.
void errorAnswer(ResponseWriter& w, std::string_view message, int code);

// errorAnswer with "404 page not found" and 404.
void notFoundAnswer(ResponseWriter& w, Request& r);

// Redirect to `target` (relative targets resolved against the request path)
// with status `code`, "Location" set and, for GET only, the short HTML body.
// The answer to the request target "*": for "OPTIONS", 200 with
// "Content-Length: 0", reading and dropping a body of up to
// kStarBodyLimit bytes (one byte more tells a longer body, which on HTTP/1
// closes the connection after the answer); for any other method 400 with
// no body.
constexpr size_t kStarBodyLimit = 4096;
void starAnswer(ResponseWriter& w, Request& r);

void redirectAnswer(ResponseWriter& w, Request& r, std::string_view target, int code);

}  // namespace https
