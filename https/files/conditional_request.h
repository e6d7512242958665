// Conditional requests for the file route: the preconditions If-Match,
// If-Unmodified-Since, If-None-Match and If-Modified-Since in their standard
// order, and If-Range. The route sends no entity tags, so a tag from the
// client never matches; dates compare with one-second resolution.
#pragma once

#include <ctime>
#include <string_view>

#include "https/http/request.h"
#include "https/http/response_writer.h"

namespace https {

// What one conditional header says: nothing (absent or unusable), yes or no.
enum class Condition { None, True, False };

enum class PreconditionOutcome { Proceed, NotModified, PreconditionFailed };

// A modification time that carries no information: exactly the Unix epoch.
bool isUnsetTime(const timespec& t);

// Whether the request carries a field that can change the file route's
// answer: any "If-" field or "Range". False lets the route skip the
// precondition and range evaluation, whose fields are all absent then.
bool mayBeConditional(const Request& r);

// The If-Modified-Since test alone (GET and HEAD only): False means "not modified".
Condition checkIfModifiedSince(const Request& r, const timespec& modified);

// Evaluates the four preconditions against the served file's time.
PreconditionOutcome evaluatePreconditions(const Request& r, const timespec& modified);

// If-Range (GET only): False means the Range header is to be ignored.
Condition checkIfRange(const Request& r, const timespec& modified);

// Drops the body fields and answers 304 without a body.
void writeNotModified(ResponseWriter& w);

// Answers 412 without a body.
void writePreconditionFailed(ResponseWriter& w);

}  // namespace https
