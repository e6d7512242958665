// Streaming a stretch of an open file into a response, in pieces through a
// reused buffer, so that memory stays bounded whatever the file size.
#pragma once

#include <cstdint>

#include "https/http/response_writer.h"
#include "support/result.h"

namespace https {

// Copies `length` bytes from the file's current offset to `w`. Fails on a
// read error, on the file ending early and on a failing write; what was
// written until then stays written. A client that has only closed its
// sending side still gets the whole body: the copy ends when writes fail.
support::Status copyFileBytes(int fd, int64_t length, ResponseWriter& w);

}  // namespace https
