// Per-worker pool of the byte buffers that HTTP/1.x connections read into and
// write from, so that new connections reuse the memory of finished ones.
#pragma once

#include <string>

namespace https {

constexpr size_t kConnectionBufferSize = 4096;

// A buffer with at least kConnectionBufferSize bytes of capacity, size 0.
std::string takeConnectionBuffer();

// A buffer of size kConnectionBufferSize to read into, its bytes unspecified:
// a pooled buffer keeps the size it was given back with, so that only bytes
// it never held are zero-filled.
std::string takeSizedConnectionBuffer();

// Gives a buffer back to the pool of the calling thread (oversized ones are
// freed instead).
void returnConnectionBuffer(std::string&& buffer);

}  // namespace https
