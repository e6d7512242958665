/*
 * Keeps file copies in a list ordered by recent use, with an index by path into it. A lookup that
 * passes its check moves the entry to the front, and a failed check drops it. admits() judges a
 * file's status beforehand; insert() does not repeat its age and single-file size tests. The list,
 * the index and the byte total change together in insert() and erase(). Threads share the counters
 * and the registration of new caches, not the entries.
 */
#include "https/files/small_file_cache.h"

#include <utility>

namespace https {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * kNanosecondsPerSecond + t.tv_nsec; }

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

timespec wallClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

std::atomic<uint64_t> nextServerId{1};

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
  return {info.st_dev, info.st_ino,  info.st_mode, info.st_uid,
          info.st_gid, info.st_size, info.st_mtim, info.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && mode == other.mode && owner == other.owner &&
         group == other.group && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

SmallFileCache::SmallFileCache(const FileCacheLimits& limits) : limits_(limits) {}

void SmallFileCache::count(std::atomic<uint64_t> FileCacheCounters::*counter) const {
  // Relaxed order is enough: the counters are plain tallies that publish no other data.
  if (limits_.counters != nullptr) (limits_.counters->*counter).fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const CachedFile> SmallFileCache::find(const std::string& path) {
  const auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  const Lru::iterator it = found->second;
  const uint64_t received = limits_.receivedCount != nullptr ? limits_.receivedCount() : 0;
  // `checked` is needed because checkedAt starts at 0, which would match a received count of 0
  // before any status was read.
  const bool readSinceLastReceive = limits_.receivedCount != nullptr && it->checked && it->checkedAt == received;
  if (!readSinceLastReceive) {
    struct stat now;
    // A failed stat counts as a mismatch, so a deleted file's copy is dropped as well.
    if (::stat(path.c_str(), &now) != 0 || !(FileIdentity::of(now) == it->file->identity)) {
      count(&FileCacheCounters::stale);
      erase(it);
      return nullptr;
    }
    it->checked = true;
    it->checkedAt = received;
    count(&FileCacheCounters::statusReads);
  }
  count(&FileCacheCounters::hits);
  // splice relinks the node without moving it, so the iterator and the path view in index_ stay
  // valid.
  lru_.splice(lru_.begin(), lru_, it);
  return it->file;
}

bool SmallFileCache::admits(const struct stat& info) const {
  if (!S_ISREG(info.st_mode) || info.st_size < 0) return false;
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > limits_.maxFileSize || size > limits_.maxBytes || limits_.maxEntries == 0) return false;
  const timespec now = limits_.now != nullptr ? limits_.now() : wallClock();
  // With the default 3 s, a change at 10.0 s is admitted from 13.0 s on.
  return nanoseconds(info.st_ctim) + limits_.settleNanoseconds <= nanoseconds(now);
}

void SmallFileCache::insert(const std::string& path, std::shared_ptr<const CachedFile> file) {
  if (const auto found = index_.find(path); found != index_.end()) erase(found->second);
  const size_t size = file->body.size();
  if (size > limits_.maxBytes || limits_.maxEntries == 0) return;
  // Holding 90 of 100 bytes, a 20-byte body evicts from the back until at most 80 remain; the
  // check above guarantees that this ends.
  while (!lru_.empty() && (index_.size() >= limits_.maxEntries || bytes_ + size > limits_.maxBytes)) {
    erase(std::prev(lru_.end()));
  }
  lru_.push_front({path, std::move(file)});
  // The key must view the entry's own path, since the argument may not outlive the call.
  index_.emplace(lru_.front().path, lru_.begin());
  bytes_ += size;
  count(&FileCacheCounters::fills);
}

void SmallFileCache::erase(Lru::iterator it) {
  bytes_ -= it->file->body.size();
  // The index goes before the list node, because its key views the path stored there.
  index_.erase(it->path);
  lru_.erase(it);
}

PerThreadFileCaches::PerThreadFileCaches(FileCacheLimits limits)
    : id_(nextServerId.fetch_add(1, std::memory_order_relaxed)), limits_(limits) {}

SmallFileCache& PerThreadFileCaches::forThisThread() {
  struct Known {
    uint64_t id;
    SmallFileCache* cache;
  };
  // The list spans servers, hence the id check; an entry of a destroyed server stays but never
  // matches again.
  thread_local std::vector<Known> known;  // one per server this thread has served for
  for (const Known& k : known) {
    if (k.id == id_) return *k.cache;
  }
  SmallFileCache& cache = addForThisThread();
  known.push_back({id_, &cache});
  return cache;
}

SmallFileCache& PerThreadFileCaches::addForThisThread() {
  std::lock_guard lock(adding_);
  // Each cache is allocated separately, so references already handed out survive the vector's
  // growth.
  caches_.push_back(std::make_unique<SmallFileCache>(limits_));
  return *caches_.back();
}

}  // namespace https
