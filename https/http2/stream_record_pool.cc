#include "https/http2/stream_record_pool.h"

#include <new>
#include <string>

namespace https::http2 {
namespace {

// What a freed record's storage holds until its next use: the buffers of
// the request's target and path, emptied, which most targets outgrow the
// in-place room of a string for. Larger ones are not kept.
struct KeptStrings {
  std::string rawTarget;
  std::string path;
};
static_assert(sizeof(KeptStrings) <= sizeof(StreamRecord));
constexpr size_t kMaxKeptString = 256;

void keep(std::string& from, std::string& into) {
  if (from.capacity() > kMaxKeptString) return;
  into.swap(from);
  into.clear();
}

}  // namespace

StreamRecordPool::~StreamRecordPool() { release(); }

StreamRecord* StreamRecordPool::make(StreamPort& port, uint32_t id, bool isHead) {
  if (free_.empty()) return new StreamRecord(port, id, isHead);
  void* storage = free_.back();
  free_.pop_back();
  auto* kept = static_cast<KeptStrings*>(storage);
  KeptStrings strings{std::move(kept->rawTarget), std::move(kept->path)};
  kept->~KeptStrings();
  StreamRecord* record;
  try {
    record = new (storage) StreamRecord(port, id, isHead);
  } catch (...) {
    ::operator delete(storage);
    throw;
  }
  record->request.rawTarget.swap(strings.rawTarget);
  record->request.url.path.swap(strings.path);
  return record;
}

void StreamRecordPool::free(StreamRecord* record) {
  if (free_.size() >= kMaxKept) {
    delete record;
    return;
  }
  KeptStrings strings;
  keep(record->request.rawTarget, strings.rawTarget);
  keep(record->request.url.path, strings.path);
  record->~StreamRecord();
  new (record) KeptStrings(std::move(strings));
  free_.push_back(record);
}

void StreamRecordPool::release() {
  for (void* storage : free_) {
    static_cast<KeptStrings*>(storage)->~KeptStrings();
    ::operator delete(storage);
  }
  free_.clear();
  free_.shrink_to_fit();
}

}  // namespace https::http2
