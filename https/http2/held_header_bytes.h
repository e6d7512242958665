// The decoded request header fields HTTP/2 streams hold while their
// requests run, counted per connection (by the session) and across the
// process (here). HPACK lets a few hundred encoded bytes become a mebibyte
// of fields, so the header list limit alone bounds one request, not the sum:
// a new stream whose fields would take its connection past
// kMaxConnectionHeaderBytes, or the process past its bound, is refused with
// REFUSED_STREAM (its client may send it again later) instead of held.
//
// A field counts as its name, its value and 32 bytes, as the header list
// limit counts it.
#pragma once

#include <cstddef>

namespace https::http2 {

// Eight full-size requests (of kMaxHeaderListSize) at once; a browser's
// requests, a few KiB each, stay far below it even with 250 streams open.
constexpr size_t kMaxConnectionHeaderBytes = 8 << 20;

// Takes `n` bytes from the process-wide count, unless that would pass its
// bound (a sixty-fourth of the machine's memory, at least 64 MiB).
bool takeProcessHeaderBytes(size_t n);
void giveBackProcessHeaderBytes(size_t n);
// The bytes taken from the process-wide count (workers hold some in reserve).
size_t processHeaderBytesHeld();
// What takeProcessHeaderBytes() would grant now.
size_t processHeaderBytesRoom();

}  // namespace https::http2
