/*
 * The free list holds raw storage without live records, last freed first reused, so release()
 * deallocates it without running destructors.
 */
#include "https/http2/stream_record_pool.h"

#include <new>

namespace https::http2 {

StreamRecordPool::~StreamRecordPool() { release(); }

StreamRecord* StreamRecordPool::make(StreamPort& port, uint32_t id, bool isHead) {
  if (free_.empty()) return new StreamRecord(port, id, isHead);
  void* storage = free_.back();
  free_.pop_back();
  // The storage has already left the list, so a throwing constructor would otherwise leak it.
  try {
    return new (storage) StreamRecord(port, id, isHead);
  } catch (...) {
    ::operator delete(storage);
    throw;
  }
}

void StreamRecordPool::free(StreamRecord* record) {
  // With 256 blocks kept, a further record goes back to the allocator whole.
  if (free_.size() >= kMaxKept) {
    delete record;
    return;
  }
  record->~StreamRecord();
  free_.push_back(record);
}

void StreamRecordPool::release() {
  for (void* storage : free_) ::operator delete(storage);
  free_.clear();
  free_.shrink_to_fit();
}

}  // namespace https::http2
