// Per-worker pool of the byte buffers that HTTP/1.x connections read into and
// write from, so that new connections reuse the memory of finished ones.
#pragma once

#include <string>

namespace https {

constexpr size_t kConnectionBufferSize = 4096;

// A buffer with at least kConnectionBufferSize bytes of capacity, size 0.
std::string takeConnectionBuffer();

// Gives a buffer back to the pool of the calling thread (oversized ones are
// freed instead).
void returnConnectionBuffer(std::string&& buffer);

}  // namespace https
