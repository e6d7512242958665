// Streaming a stretch of an open file into a response, in pieces through a
// reused buffer, so that memory stays bounded whatever the file size.
#pragma once

#include <cstdint>

#include "https/http/request.h"
#include "https/http/response_writer.h"
#include "support/result.h"

namespace https {

// Copies `length` bytes from the file's current offset to `w`. Fails on a
// read error, on the file ending early and on a failing write; what was
// written until then stays written. The copy also ends at its next piece
// once `cancel` (may be null) is set, with an error of code kCancelled: the
// client has reset the stream or closed the connection.
support::Status copyFileBytes(int fd, int64_t length, ResponseWriter& w, const CancelSignal* cancel);

}  // namespace https
