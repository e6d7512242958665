// The three answers the server composes itself, used by the route table and
// by handlers.
#pragma once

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
void redirectAnswer(ResponseWriter& w, Request& r, std::string_view target, int code);

}  // namespace https
