// The streams a session holds, by stream ID: a vector sorted by ID. Client
// stream IDs only grow, so a new stream goes at the end; a lookup is a binary
// search over at most a few hundred entries, and neither costs an allocation
// once the vector has grown (a hash map allocated a node per stream).
//
// Belongs to one session (one worker); no lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace https::http2 {

struct StreamRecord;

class StreamTable {
 public:
  using Entry = std::pair<uint32_t, StreamRecord*>;

  StreamRecord* find(uint32_t id) const {
    auto it = lowerBound(id);
    return it != entries_.end() && it->first == id ? it->second : nullptr;
  }

  // Adds `record` under `id`, which must not be held yet.
  void insert(uint32_t id, StreamRecord* record) {
    if (entries_.empty() || entries_.back().first < id) {
      entries_.emplace_back(id, record);
      return;
    }
    entries_.insert(lowerBound(id), Entry(id, record));
  }

  void erase(uint32_t id) {
    auto it = lowerBound(id);
    if (it != entries_.end() && it->first == id) entries_.erase(it);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // In ascending order of ID.
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Gives the vector's memory back once nothing is held (an idle connection).
  void release() {
    if (entries_.empty()) std::vector<Entry>().swap(entries_);
  }

 private:
  std::vector<Entry>::const_iterator lowerBound(uint32_t id) const {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const Entry& e, uint32_t key) { return e.first < key; });
  }

  std::vector<Entry> entries_;
};

}  // namespace https::http2
