#include "https/http1/output.h"

#include "https/runtime/connection_buffers.h"

namespace https::http1 {
namespace {

// Data appended to pending bytes (a header block, a chunk size) goes out in
// the same write up to this total; alone, large data is written without a copy.
constexpr size_t kCoalesceLimit = 65536;

}  // namespace

Output::Output(Stream& stream) : stream_(stream) {}

Output::~Output() { releaseIfEmpty(); }

void Output::acquire() { pending_ = takeConnectionBuffer(); }

void Output::releaseIfEmpty() {
  if (!pending_.empty() || pending_.capacity() < kMinCapacity) return;
  returnConnectionBuffer(std::move(pending_));
  pending_ = std::string();
}

support::Status Output::append(std::string_view data) {
  if (!status_) return status_;
  if (pending_.empty() && data.size() >= kConnectionBufferSize) return writeNow(data);
  if (pending_.size() + data.size() <= kCoalesceLimit) {
    pending().append(data);
    return flushIfFull();
  }
  return writeNow(data);
}

support::Status Output::flushIfFull() {
  if (pending_.size() < kConnectionBufferSize) return status_;
  return flush();
}

support::Status Output::flush() {
  if (!status_) return status_;
  if (pending_.empty()) return status_;
  support::Status s = stream_.write(pending_);
  pending_.clear();
  if (!s) status_ = s;
  return status_;
}

support::Status Output::writeNow(std::string_view data) {
  if (support::Status s = flush(); !s) return s;
  if (data.empty()) return status_;
  if (support::Status s = stream_.write(data); !s) status_ = s;
  return status_;
}

}  // namespace https::http1
