// The per-worker copies of small files: what a copy must match, the limits,
// and, through the real file route, that a file changed in any way that
// matters is never answered from its old copy.
#include "https/files/small_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "https/files/file_server.h"
#include "https/http/router.h"
#include "tests/testing/http1_exchange.h"
#include "tests/testing/unprivileged_run.h"

namespace https {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const bool droppedPrivileges = testing::dropPrivilegesInRerun();

timespec clockNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

int64_t fakeOffsetSeconds = 0;  // the cache's clock is this far ahead of the wall clock
timespec fakeClock() {
  timespec now = clockNow();
  now.tv_sec += fakeOffsetSeconds;
  return now;
}

// -- What a copy must match --------------------------------------------------

TEST(FileIdentity, EveryFieldTells) {
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_mode = S_IFREG | 0644;
  base.st_uid = 3;
  base.st_gid = 4;
  base.st_size = 5;
  base.st_mtim = {6, 7};
  base.st_ctim = {8, 9};
  const struct {
    const char* what;
    std::function<void(struct stat&)> change;
  } cases[] = {
      {"device", [](struct stat& s) { s.st_dev = 10; }},
      {"inode", [](struct stat& s) { s.st_ino = 10; }},
      {"type", [](struct stat& s) { s.st_mode = S_IFLNK | 0644; }},
      {"permissions", [](struct stat& s) { s.st_mode = S_IFREG | 0000; }},
      {"owner", [](struct stat& s) { s.st_uid = 10; }},
      {"group", [](struct stat& s) { s.st_gid = 10; }},
      {"size", [](struct stat& s) { s.st_size = 10; }},
      {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec = 10; }},
      {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec = 10; }},
      {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec = 10; }},
      {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec = 10; }},
  };
  EXPECT_TRUE(FileIdentity::of(base) == FileIdentity::of(base));
  for (const auto& c : cases) {
    struct stat changed = base;
    c.change(changed);
    EXPECT_FALSE(FileIdentity::of(changed) == FileIdentity::of(base)) << c.what;
  }
  struct stat unrelated = base;
  unrelated.st_atim = {11, 12};  // reading a file must not make its copy stale
  unrelated.st_nlink = 13;
  EXPECT_TRUE(FileIdentity::of(unrelated) == FileIdentity::of(base));
}

// -- Limits -------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/small_file_cache_test.XXXXXX";
    path_ = mkdtemp(tmpl);
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ignored;
    for (const auto& e : fs::recursive_directory_iterator(path_, ignored)) {
      if (e.is_directory(ignored)) fs::permissions(e.path(), fs::perms(0755), ignored);
    }
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

struct stat statOf(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info;
}

std::shared_ptr<const CachedFile> copyOf(const fs::path& p, const std::string& body) {
  auto copy = std::make_shared<CachedFile>();
  copy->info = statOf(p);
  copy->identity = FileIdentity::of(copy->info);
  copy->body = body;
  return copy;
}

TEST(SmallFileCache, AdmitsOnlySettledSmallRegularFiles) {
  TempDir dir;
  writeFile(dir.path() / "small", "abc");
  writeFile(dir.path() / "large", std::string(101, 'x'));
  fs::create_directories(dir.path() / "sub");
  FileCacheLimits limits;
  limits.maxFileSize = 100;
  limits.settleNanoseconds = 3'000'000'000;
  limits.now = fakeClock;
  SmallFileCache cache(limits);
  const struct {
    const char* name;
    int64_t clockAhead;
    bool admitted;
  } cases[] = {
      {"small", 0, false},  // just changed: a change in the same clock step would not show
      {"small", 2, false}, {"small", 4, true}, {"large", 4, false}, {"sub", 4, false},
  };
  for (const auto& c : cases) {
    fakeOffsetSeconds = c.clockAhead;
    EXPECT_EQ(cache.admits(statOf(dir.path() / c.name)), c.admitted)
        << c.name << " +" << c.clockAhead << " s";
  }
  fakeOffsetSeconds = 0;
}

TEST(SmallFileCache, StaysWithinItsEntriesAndBytes) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) writeFile(dir.path() / std::to_string(i), std::string(10, 'x'));
  const struct {
    size_t maxEntries;
    size_t maxBytes;
    std::vector<int> kept;  // after inserting 0..5 and using 1 again after 3
  } cases[] = {
      {3, 1000, {1, 4, 5}},
      {10, 35, {1, 4, 5}},
      {10, 1000, {0, 1, 2, 3, 4, 5}},
      {1, 1000, {5}},
  };
  for (const auto& c : cases) {
    FileCacheLimits limits;
    limits.maxEntries = c.maxEntries;
    limits.maxBytes = c.maxBytes;
    SmallFileCache cache(limits);
    for (int i = 0; i < 6; ++i) {
      const fs::path p = dir.path() / std::to_string(i);
      cache.insert(p, copyOf(p, std::string(10, 'x')));
      if (i == 3) (void)cache.find(dir.path() / "1");  // the least recently used goes first
      EXPECT_LE(cache.entries(), c.maxEntries);
      EXPECT_LE(cache.bytes(), c.maxBytes);
    }
    std::vector<int> kept;
    for (int i = 0; i < 6; ++i) {
      if (cache.find(dir.path() / std::to_string(i))) kept.push_back(i);
    }
    EXPECT_EQ(kept, c.kept) << c.maxEntries << " entries, " << c.maxBytes << " bytes";
    EXPECT_EQ(cache.bytes(), 10 * kept.size());
  }
}

TEST(SmallFileCache, AnEvictedCopyStaysWithTheResponseThatHoldsIt) {
  TempDir dir;
  writeFile(dir.path() / "a", "aaaa");
  writeFile(dir.path() / "b", "bbbb");
  FileCacheLimits limits;
  limits.maxEntries = 1;
  SmallFileCache cache(limits);
  cache.insert(dir.path() / "a", copyOf(dir.path() / "a", "aaaa"));
  std::shared_ptr<const CachedFile> held = cache.find(dir.path() / "a");
  ASSERT_NE(held, nullptr);
  cache.insert(dir.path() / "b", copyOf(dir.path() / "b", "bbbb"));
  EXPECT_EQ(cache.find(dir.path() / "a"), nullptr);
  EXPECT_EQ(held->body, "aaaa");
}

TEST(PerThreadFileCaches, EachThreadHasItsOwn) {
  PerThreadFileCaches caches({});
  SmallFileCache* mine = &caches.forThisThread();
  EXPECT_EQ(&caches.forThisThread(), mine);
  SmallFileCache* other = nullptr;
  std::thread([&] { other = &caches.forThisThread(); }).join();
  EXPECT_NE(other, mine);
  PerThreadFileCaches another({});
  EXPECT_NE(&another.forThisThread(), mine);
}

// -- Through the file route ---------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
};

Answer answerFrom(const std::string& response) {
  Answer a;
  if (response.size() < 12) return a;
  a.status = std::atoi(response.substr(9, 3).c_str());
  const size_t end = response.find("\r\n\r\n");
  if (end != std::string::npos) a.body = response.substr(end + 4);
  return a;
}

void setTimes(const fs::path& p, const timespec& t, int flags = 0) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p;
}

// A file served once and then changed; the next answer must show the change.
struct ChangeCase {
  const char* what;
  std::function<void(const fs::path& res)> change;  // the served path is res/"f.css"
  int status;
  std::string body;
  bool needsUnprivileged = false;  // root reads a file whatever its mode
};

constexpr timespec kOldTime = {1600000000, 123456789};
const std::string kOld = "old content";  // 11 bytes
const std::string kNew = "new content";  // the same length

std::vector<ChangeCase> changeCases() {
  return {
      {"replaced by a rename over it",
       [](const fs::path& res) {
         writeFile(res / "next", kNew);
         setTimes(res / "next", kOldTime);
         fs::rename(res / "next", res / "f.css");
       },
       200, kNew},
      {"truncated, times put back",
       [](const fs::path& res) {
         ASSERT_EQ(truncate((res / "f.css").c_str(), 3), 0);
         setTimes(res / "f.css", kOldTime);
       },
       200, kOld.substr(0, 3)},
      {"rewritten in place at the same size, times put back",
       [](const fs::path& res) {
         writeFile(res / "f.css", kNew);
         setTimes(res / "f.css", kOldTime);
       },
       200, kNew},
      {"renamed away", [](const fs::path& res) { fs::rename(res / "f.css", res / "g.css"); }, 404,
       "404 page not found\n"},
      {"deleted", [](const fs::path& res) { fs::remove(res / "f.css"); }, 404, "404 page not found\n"},
      {"deleted and created again with its times",
       [](const fs::path& res) {
         fs::remove(res / "f.css");
         writeFile(res / "f.css", kNew);
         setTimes(res / "f.css", kOldTime);
       },
       200, kNew},
      {"symbolic link swapped to another file of the same size and times",
       [](const fs::path& res) {
         fs::create_symlink("b.txt", res / "swap");
         fs::rename(res / "swap", res / "f.css");
       },
       200, kNew},
      {"made unreadable", [](const fs::path& res) { fs::permissions(res / "f.css", fs::perms::none); }, 403,
       "403 Forbidden\n", true},
      {"its directory made unsearchable",
       [](const fs::path& res) { fs::permissions(res, fs::perms::owner_read | fs::perms::owner_write); }, 403,
       "403 Forbidden\n", true},
  };
}

// The count of receives the cache is given when it reads a status once per
// arrival of requests; the tests move it as a server's socket reads would.
uint64_t fakeReceived = 0;
uint64_t fakeReceivedCount() { return fakeReceived; }

class RevalidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.now = fakeClock;
    limits_.counters = &counters_;
    if (countsReceives()) limits_.receivedCount = fakeReceivedCount;
    router_.handle("/resource/", fileServer(dir_.path().string(), limits_));
  }
  virtual bool countsReceives() const { return false; }

  // A fresh tree: f.css is a link to a.txt (old content), b.txt beside it
  // holds the new content with the same size and times.
  fs::path makeTree(const char* name) {
    const fs::path res = dir_.path() / "resource" / name;
    writeFile(res / "a.txt", kOld);
    writeFile(res / "b.txt", kNew);
    setTimes(res / "a.txt", kOldTime);
    setTimes(res / "b.txt", kOldTime);
    fs::create_symlink("a.txt", res / "f.css");
    return res;
  }

  // A request that arrives as a server receives it: in a receive of its own.
  Answer get(const std::string& target) {
    ++fakeReceived;
    return answerFrom(testing::exchange(router_, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n").response);
  }

  // Serves each file twice (the second answer from its copy), changes it,
  // and checks the next answer.
  void runChangeCases(bool unprivileged) {
    int n = 0;
    for (const ChangeCase& c : changeCases()) {
      if (c.needsUnprivileged != unprivileged) continue;
      const std::string name = "case" + std::to_string(n++);
      const fs::path res = makeTree(name.c_str());
      const std::string target = "/resource/" + name + "/f.css";
      fakeOffsetSeconds = 3600;  // every file counts as settled

      const Answer first = get(target);
      const uint64_t hitsBefore = counters_.hits.load();
      const Answer second = get(target);
      ASSERT_EQ(first.body, kOld) << c.what;
      ASSERT_EQ(second.body, kOld) << c.what;
      ASSERT_EQ(counters_.hits.load(), hitsBefore + 1)
          << c.what << ": the unchanged file comes from its copy";

      c.change(res);
      const Answer changed = get(target);
      EXPECT_EQ(changed.status, c.status) << c.what;
      EXPECT_EQ(changed.body, c.body) << c.what;
      EXPECT_EQ(counters_.hits.load(), hitsBefore + 1) << c.what << ": no answer from the old copy";
      fs::permissions(res, fs::perms(0755));
    }
    fakeOffsetSeconds = 0;
  }

  // A file that changed within the last clock step is read from the file on
  // every request until it has settled; then it is kept.
  void runFreshlyChangedCase() {
    makeTree("fresh");
    fakeOffsetSeconds = 0;
    const fs::path a = dir_.path() / "resource/fresh/a.txt";
    setTimes(a, kOldTime);  // an old modification time, but the change time is now
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/resource/fresh/f.css").body, kOld);
    EXPECT_EQ(counters_.fills.load(), 0u);
    EXPECT_EQ(counters_.hits.load(), 0u);
    fakeOffsetSeconds = 3600;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/resource/fresh/f.css").body, kOld);
    EXPECT_EQ(counters_.fills.load(), 1u);
    EXPECT_EQ(counters_.hits.load(), 2u);
    fakeOffsetSeconds = 0;
  }

  TempDir dir_;
  FileCacheCounters counters_;
  FileCacheLimits limits_;
  Router router_;
};

TEST_F(RevalidationTest, AChangedFileIsNeverAnsweredFromItsCopy) { runChangeCases(false); }

// As root, open succeeds whatever the mode says, so the answer does not
// change; the copy must still be dropped, because the permission bits and
// the owner are part of what a copy has to match.
TEST_F(RevalidationTest, PermissionChangesDropTheCopy) {
  if (geteuid() == 0) {
    const fs::path res = makeTree("root");
    fakeOffsetSeconds = 3600;
    ASSERT_EQ(get("/resource/root/f.css").body, kOld);
    const struct {
      const char* what;
      std::function<void()> change;
    } cases[] = {
        {"mode", [&] { fs::permissions(res / "a.txt", fs::perms::none); }},
        {"owner", [&] { ASSERT_EQ(chown((res / "a.txt").c_str(), 65534, 65534), 0); }},
    };
    for (const auto& c : cases) {
      ASSERT_EQ(get("/resource/root/f.css").body, kOld);  // from the copy
      const uint64_t stale = counters_.stale.load();
      const uint64_t hits = counters_.hits.load();
      c.change();
      EXPECT_EQ(get("/resource/root/f.css").body, kOld) << c.what;  // root may still read it
      EXPECT_EQ(counters_.stale.load(), stale + 1) << c.what;
      EXPECT_EQ(counters_.hits.load(), hits) << c.what;
    }
    fakeOffsetSeconds = 0;
    // The answers a server without root's rights gives, from the program run as "nobody".
    EXPECT_TRUE(testing::rerunUnprivileged("RevalidationTest.PermissionChangesDropTheCopy"))
        << "the unprivileged run failed";
    return;
  }
  runChangeCases(true);
}

TEST_F(RevalidationTest, AFreshlyChangedFileIsNotKept) { runFreshlyChangedCase(); }

// The same checks with the status read once per arrival of requests, as
// the server runs: each request comes in a receive of its own, so each still
// reads the status.
class CountedRevalidationTest : public RevalidationTest {
 protected:
  bool countsReceives() const override { return true; }

  // A request that came in the same receive as the one before it.
  Answer getInSameReceive(const std::string& target) {
    return answerFrom(testing::exchange(router_, "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n").response);
  }
};

TEST_F(CountedRevalidationTest, AChangedFileIsNeverAnsweredFromItsCopy) { runChangeCases(false); }

TEST_F(CountedRevalidationTest, AFreshlyChangedFileIsNotKept) { runFreshlyChangedCase(); }

// Requests that came in one receive share one status: the file as it was
// when they arrived. The first request after the next receive sees a change.
TEST_F(CountedRevalidationTest, RequestsOfOneReceiveShareOneStatus) {
  const fs::path res = makeTree("shared");
  fakeOffsetSeconds = 3600;
  const std::string target = "/resource/shared/f.css";
  ASSERT_EQ(get(target).body, kOld);  // fills the copy
  ASSERT_EQ(get(target).body, kOld);  // a hit that reads the status
  EXPECT_EQ(counters_.statusReads.load(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getInSameReceive(target).body, kOld);
  EXPECT_EQ(counters_.hits.load(), 4u);
  EXPECT_EQ(counters_.statusReads.load(), 1u) << "no status read again within one receive";

  writeFile(res / "a.txt", kNew);  // changed after those requests arrived
  setTimes(res / "a.txt", kOldTime);
  EXPECT_EQ(getInSameReceive(target).body, kOld) << "arrived before the change";
  EXPECT_EQ(get(target).body, kNew) << "arrived after the change";
  EXPECT_EQ(counters_.stale.load(), 1u);
  fakeOffsetSeconds = 0;
}

}  // namespace
}  // namespace https
