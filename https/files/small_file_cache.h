// Small files kept in memory per worker thread, so that a request for one
// reads its status instead of opening, reading and closing it again.
//
// A copy stands for the file only while a fresh status of the path shows the
// same file in the same state: device, inode, type and permission bits, owner
// and group, size, and the modification and change times to the nanosecond.
// A file that was replaced, truncated, renamed, deleted, made unreadable or
// reached through a swapped symbolic link therefore fails the check, and the
// route opens the path as if nothing were cached. Only files whose change
// time is well in the past are kept, so that a later change cannot carry the
// same change time (file systems stamp times from a coarse clock).
//
// No descriptor is held between requests: a cached file is a copy of its
// bytes, and a file that is not cached is opened for one response and closed
// when it ends.
//
// The status needs reading once per arrival of requests, not once per
// request: with `receivedCount` set, a status read since the thread last
// received bytes from any client was read after every request the thread
// has received, so it stands for the file as it is at each of them (the
// requests of one HTTP/2 read share one status). A change made before a
// client sent its request is seen, since the request came in a later receive.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "https/http/prepared_fields.h"

namespace https {

// What a status of the path must show unchanged for a copy to be served.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  uid_t owner = 0;
  gid_t group = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& info);
  bool operator==(const FileIdentity& other) const;
};

// A file's bytes with the header values the route sends for the whole file.
struct CachedFile {
  FileIdentity identity;
  struct stat info {};
  std::string body;
  std::string contentType;
  std::string lastModified;  // empty for an unset modification time
  // The fields of the plain answer with the whole file (Accept-Ranges,
  // Content-Length, Content-Type and Last-Modified), set in one step.
  PreparedFields wholeFileFields;
};

// Counts for tests and measurements; shared by the threads of one server.
struct FileCacheCounters {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> fills{0};
  std::atomic<uint64_t> stale{0};  // dropped because the status had changed or failed
  std::atomic<uint64_t> statusReads{0};  // hits that read the path's status
};

struct FileCacheLimits {
  size_t maxEntries = 128;        // per worker thread
  size_t maxBytes = 1 << 20;      // bodies per worker thread
  size_t maxFileSize = 64 << 10;  // larger files are always read from the file
  // A file whose status changed less than this long ago is not kept: file
  // systems stamp change times from a clock that moves in steps (a tick, a
  // second, two seconds on some), and a change within the same step as the
  // previous one could otherwise leave the status as it was.
  int64_t settleNanoseconds = 3'000'000'000;
  timespec (*now)() = nullptr;  // the wall clock when null
  // The thread's count of receives that brought client bytes; when null,
  // every hit reads the path's status.
  uint64_t (*receivedCount)() = nullptr;
  FileCacheCounters* counters = nullptr;
};

// One worker's cache: used by one thread only, so it takes no lock. Entries
// are handed out shared, so that a response that waits for its socket keeps
// its bytes even when another request on the worker evicts the entry.
class SmallFileCache {
 public:
  explicit SmallFileCache(const FileCacheLimits& limits);
  SmallFileCache(const SmallFileCache&) = delete;
  SmallFileCache& operator=(const SmallFileCache&) = delete;

  // The copy of the file at `path` when a fresh status of the path still
  // matches it; a copy that no longer matches is dropped. No system call
  // when nothing is cached for the path, or when its status was read since
  // the thread last received bytes.
  std::shared_ptr<const CachedFile> find(const std::string& path);

  // Whether a file with this status (read from the open file) may be kept.
  bool admits(const struct stat& info) const;

  // Keeps `file` for `path` (replacing an earlier copy), evicting the least
  // recently used copies to stay within the limits.
  void insert(const std::string& path, std::shared_ptr<const CachedFile> file);

  size_t entries() const { return index_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const CachedFile> file;
    bool checked = false;    // its status has been read at a hit
    uint64_t checkedAt = 0;  // the received count then
  };
  using Lru = std::list<Entry>;  // most recently used first

  void erase(Lru::iterator it);
  void count(std::atomic<uint64_t> FileCacheCounters::*counter) const;

  const FileCacheLimits& limits_;
  Lru lru_;
  std::unordered_map<std::string_view, Lru::iterator> index_;  // keys view into the entries
  size_t bytes_ = 0;
};

// The caches of one file server, one per worker thread. A thread finds its
// own without a lock; only its first use on a thread takes one.
class PerThreadFileCaches {
 public:
  explicit PerThreadFileCaches(FileCacheLimits limits);
  PerThreadFileCaches(const PerThreadFileCaches&) = delete;
  PerThreadFileCaches& operator=(const PerThreadFileCaches&) = delete;

  SmallFileCache& forThisThread();
  const FileCacheLimits& limits() const { return limits_; }

 private:
  SmallFileCache& addForThisThread();

  const uint64_t id_;  // never reused, so a thread never mistakes a later server for this one
  const FileCacheLimits limits_;
  std::mutex adding_;
  std::vector<std::unique_ptr<SmallFileCache>> caches_;
};

}  // namespace https
