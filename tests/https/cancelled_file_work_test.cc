// File work whose request is cancelled (its stream reset, its connection
// gone) stops at its next step: a listing of 100,000 entries while it reads,
// sorts or writes them, a large file copy, a multipart answer of many parts.
// The handler runs on worker 0 as a connection's handler does; the request is
// cancelled before the work, by another task of the worker at its first turn
// (so while the work runs), or at the first write the work makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "https/files/cancellable_steps.h"
#include "https/files/directory_listing.h"
#include "https/files/file_server.h"
#include "https/runtime/runtime.h"

namespace https {
namespace {

namespace fs = std::filesystem;

constexpr int kListingEntries = 100000;

enum class CancelAt { never, beforeTheWork, firstTurnOfAnotherTask, firstWrite };

// Counts what the handler writes; cancels the request at its first write
// when asked to.
class CountingWriter final : public ResponseWriter {
 public:
  CountingWriter(CancelSignal& cancel, bool cancelAtFirstWrite)
      : cancel_(cancel), cancelAtFirstWrite_(cancelAtFirstWrite) {}
  Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  support::Result<size_t> write(std::string_view bytes) override {
    writeHeader(200);
    ++writes_;
    bytes_ += bytes.size();
    if (cancelAtFirstWrite_) cancel_.cancelled = true;
    return bytes.size();
  }
  int status_ = 0;
  long writes_ = 0;
  size_t bytes_ = 0;

 private:
  Header header_;
  CancelSignal& cancel_;
  bool cancelAtFirstWrite_;
};

class EmptyBody final : public Body {
 public:
  support::Result<size_t> read(char*, size_t) override { return size_t{0}; }
  void close() override {}
};

void cancelAt(CancelAt when, CancelSignal& cancel) {
  if (when == CancelAt::beforeTheWork) cancel.cancelled = true;
  // The task gets its turn once the work lets the worker's tasks run.
  if (when == CancelAt::firstTurnOfAnotherTask) spawn([&cancel] { cancel.cancelled = true; });
}

class CancelledFileWork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cancelled_file_work_XXXXXX";
    root_ = new fs::path(mkdtemp(tmpl));
    fs::create_directories(*root_ / "resource/many");
    for (int i = 0; i < kListingEntries; ++i) {
      std::ofstream(*root_ / "resource/many" / ("entry-" + std::to_string(i)));
    }
    std::ofstream(*root_ / "resource/big.bin") << std::string(8 << 20, 'b');
    std::ofstream(*root_ / "resource/bytes.txt") << std::string(100000, 'b');
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  struct Served {
    int status = 0;
    long writes = 0;
    size_t bytes = 0;
  };

  static Served serve(const std::string& path, const std::string& range, CancelAt when) {
    Served served;
    Handler files = fileServer(root_->string());
    runTask([&] {
      CancelSignal cancel;
      EmptyBody body;
      Request r;
      r.method = "GET";
      r.rawTarget = path;
      r.url.path = path;
      r.contentLength = 0;
      r.body = &body;
      r.cancel = &cancel;
      if (!range.empty()) r.header.add("Range", range);
      CountingWriter w(cancel, when == CancelAt::firstWrite);
      cancelAt(when, cancel);
      files(w, r);
      served = {w.status_, w.writes_, w.bytes_};
    });
    return served;
  }

  static fs::path* root_;
};

fs::path* CancelledFileWork::root_ = nullptr;

std::string manyRanges() {
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 40000; ++i) ranges += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return ranges;
}

struct WorkCase {
  std::string name;
  std::string path;
  bool manyRanges;
  CancelAt when;
  long maxWrites;  // what the work may still write once cancelled
};

void PrintTo(const WorkCase& c, std::ostream* os) { *os << c.name; }

class CancelledFileWorkTable : public CancelledFileWork, public ::testing::WithParamInterface<WorkCase> {};

TEST_P(CancelledFileWorkTable, StopsAtTheNextStep) {
  const WorkCase& c = GetParam();
  const Served uncancelled = serve(c.path, c.manyRanges ? manyRanges() : "", CancelAt::never);
  const Served cancelled = serve(c.path, c.manyRanges ? manyRanges() : "", c.when);
  // Uncancelled, the work writes much more than the cancelled one may.
  EXPECT_GT(uncancelled.writes, 100);
  EXPECT_LE(cancelled.writes, c.maxWrites);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CancelledFileWorkTable,
    ::testing::Values(
        WorkCase{"ListingBeforeItStarts", "/resource/many/", false, CancelAt::beforeTheWork, 0},
        WorkCase{"ListingWhileReading", "/resource/many/", false, CancelAt::firstTurnOfAnotherTask, 0},
        WorkCase{"ListingWhileWriting", "/resource/many/", false, CancelAt::firstWrite, 1},
        WorkCase{"FileCopyWhileWriting", "/resource/big.bin", false, CancelAt::firstWrite, 1},
        WorkCase{"MultipartWhileWriting", "/resource/bytes.txt", true, CancelAt::firstWrite, 1}),
    [](const ::testing::TestParamInfo<WorkCase>& info) { return info.param.name; });

// Reading the entries gives up with its own code, so the route answers
// nobody rather than with an error answer.
TEST_F(CancelledFileWork, ReadingEntriesEndsWithTheCancelledCode) {
  runTask([] {
    const int fd = ::open((*root_ / "resource/many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CancelSignal cancel;
    spawn([&cancel] { cancel.cancelled = true; });
    auto entries = readDirectoryEntries(fd, &cancel);
    ::close(fd);
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().code(), support::ErrorCode::kCancelled);

    CancelSignal never;
    const int again = ::open((*root_ / "resource/many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto all = readDirectoryEntries(again, &never);
    ::close(again);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), static_cast<size_t>(kListingEntries));
    EXPECT_TRUE(
        std::is_sorted(all->begin(), all->end(),
                       [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; }));
  });
}

}  // namespace
}  // namespace https
