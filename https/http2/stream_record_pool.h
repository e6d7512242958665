// A connection's free list of stream record storage: a record's memory is
// reused for the connection's next stream instead of going back to the
// allocator after every request. Each record is still constructed and
// destroyed in full, so a reused one starts exactly like a new one.
//
// Belongs to one session (one worker); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "https/http2/stream_record.h"

namespace https::http2 {

class StreamRecordPool {
 public:
  // Storage kept for reuse: the streams a connection may have open at once.
  static constexpr size_t kMaxKept = 256;

  StreamRecordPool() = default;
  ~StreamRecordPool();
  StreamRecordPool(const StreamRecordPool&) = delete;
  StreamRecordPool& operator=(const StreamRecordPool&) = delete;

  StreamRecord* make(StreamPort& port, uint32_t id, bool isHead);
  // Destroys a record from make() and keeps its storage.
  void free(StreamRecord* record);
  // Gives the kept storage back (an idle connection holds none).
  void release();

  size_t kept() const { return free_.size(); }

 private:
  std::vector<void*> free_;
};

}  // namespace https::http2
