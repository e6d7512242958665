// A file answered from its cached copy gets the very answer it gets when it
// is read from the file: the same bytes on HTTP/1.x and the same frames and
// fields on HTTP/2, for GET and HEAD, every request version and connection
// rule, and the answers that keep the field-by-field path (ranges,
// conditions), at the sizes where the writers' buffers decide the framing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http2/scripted_client.h"
#include "https/files/file_server.h"
#include "https/http/router.h"
#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

timespec farFuture() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 365 * 24 * 3600;
  return now;
}

std::string patterned(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

struct FileCase {
  const char* name;
  std::string content;
  bool cached;  // small enough to be kept
};

std::vector<FileCase> fileCases() {
  return {
      {"ten.txt", "0123456789", true},
      {"empty.txt", "", true},
      {"epoch.txt", "no time", true},
      {"logo", "\x89PNG\r\n\x1A\n"s + std::string(24, '\0'), true},  // type judged from its bytes
      {"style.css", patterned(2048), true},                          // the HTTP/1.x buffer
      {"over2048.txt", patterned(2049), true},
      {"at4096.txt", patterned(4096), true},  // the HTTP/2 buffer
      {"over4096.txt", patterned(4097), true},
      {"largest.txt", patterned(64 << 10), true},
      {"toolarge.txt", patterned((64 << 10) + 1), false},
      {"withindex/", "<p>index</p>", true},
  };
}

// The same tree served with the cache off and with every small file kept
// from its first request; `counters` counts the second's hits.
class CachedAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cached_answers_test.XXXXXX";
    base_ = new fs::path(mkdtemp(tmpl));
    const fs::path res = *base_ / "resource";
    for (const FileCase& f : fileCases()) {
      const fs::path p =
          res / (std::string(f.name).ends_with('/') ? std::string(f.name) + "index.html" : f.name);
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << f.content;
      const timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    ::utimensat(AT_FDCWD, (res / "epoch.txt").c_str(), epoch, 0);

    FileCacheLimits off;
    off.maxEntries = 0;
    FileCacheLimits warm;
    warm.now = farFuture;
    warm.counters = &counters_;
    uncached_ = new Router;
    uncached_->handle("/resource/", fileServer(base_->string(), off));
    cached_ = new Router;
    cached_->handle("/resource/", fileServer(base_->string(), warm));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*base_);
    delete base_;
    delete uncached_;
    delete cached_;
  }

  static fs::path* base_;
  static Router* uncached_;
  static Router* cached_;
  static FileCacheCounters counters_;
};

fs::path* CachedAnswers::base_ = nullptr;
Router* CachedAnswers::uncached_ = nullptr;
Router* CachedAnswers::cached_ = nullptr;
FileCacheCounters CachedAnswers::counters_;

TEST_F(CachedAnswers, Http1BytesAreThoseReadFromTheFile) {
  const std::vector<std::string> requests = {
      "GET %s HTTP/1.1\r\nHost: a\r\n\r\n",
      "HEAD %s HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET %s HTTP/1.0\r\n\r\n",
      "GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "HEAD %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET %s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "POST %s HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
      "GET %s HTTP/1.1\r\nHost: a\r\nRange: bytes=2-5\r\n\r\n",
      "GET %s HTTP/1.1\r\nHost: a\r\nRange: bytes=0-\r\n\r\n",
      "GET %s HTTP/1.1\r\nHost: a\r\nRange: bytes=0-1,0-99999999\r\n\r\n",  // more than the file: whole
      "GET %s HTTP/1.1\r\nHost: a\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n",
      "GET %s HTTP/1.1\r\nHost: a\r\nIf-Modified-Since: Mon, 13 Nov 2023 22:13:20 GMT\r\n\r\n",
  };
  for (const FileCase& f : fileCases()) {
    const std::string target = "/resource/"s + f.name;
    for (const std::string& pattern : requests) {
      std::string request = pattern;
      request.replace(request.find("%s"), 2, target);
      // The client keeps its sending side open, so that no answer is cut
      // short for a client that seems to have left; a last request asks the
      // server to close. Twice on each: the second request of the cached
      // tree finds the copy.
      request += "GET /resource/missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
      std::string answers[2];
      const uint64_t hitsBefore = counters_.hits.load();
      for (int i = 0; i < 2; ++i) {
        answers[0] = testing::withoutDates(testing::exchangeKeepingOpen(*uncached_, request).response);
        answers[1] = testing::withoutDates(testing::exchangeKeepingOpen(*cached_, request).response);
      }
      const std::string label = request.substr(0, request.find("\r\n\r\n"));
      EXPECT_EQ(answers[1], answers[0]) << label;
      EXPECT_EQ(counters_.hits.load() > hitsBefore, f.cached) << label;
      const bool answered = answers[0].find(" 200 OK\r\n") != std::string::npos ||
                            answers[0].find(" 206 Partial Content\r\n") != std::string::npos ||
                            answers[0].find(" 304 Not Modified\r\n") != std::string::npos ||
                            answers[0].find(" 416 Requested Range Not Satisfiable\r\n") != std::string::npos;
      EXPECT_TRUE(answered) << label << "\n" << answers[0].substr(0, 300);
    }
  }
}

// The events of each request's stream, fields included and the date masked.
std::vector<std::string> http2Answers(Router& router,
                                      const std::vector<std::vector<http2::HeaderField>>& requests) {
  std::vector<std::string> answers;
  http2::testing::serveScripted(router, [&](http2::testing::Client& c) {
    c.withFields = true;
    std::string out(http2::kClientPreface);
    // Windows for the largest body, so that it is not held back.
    http2::appendSettings(out, {{static_cast<uint16_t>(http2::SettingId::initialWindowSize), 1 << 20}});
    http2::appendSettingsAck(out);
    http2::appendWindowUpdate(out, 0, 16 << 20);
    c.send(out);
    uint32_t id = 1;
    for (const auto& request : requests) {
      c.send(c.headers(id, request, true));
      const std::string tag = " " + std::to_string(id) + " ";
      for (std::string e = c.next(); !e.empty(); e = c.next()) {
        if (e.find(tag) == std::string::npos) continue;
        const size_t date = e.find("\ndate: ");
        if (date != std::string::npos) e.replace(date, e.find('\n', date + 1) - date, "\ndate: <date>");
        answers.push_back(e);
        if (e.find(" end") != std::string::npos || e.starts_with("rst")) break;
      }
      id += 2;
    }
    std::string bye;
    http2::appendGoAway(bye, 0, http2::ErrorCode::noError, {});
    c.send(bye);
    (void)c.untilClosed();
  });
  return answers;
}

TEST_F(CachedAnswers, Http2FramesAreThoseReadFromTheFile) {
  using http2::testing::requestFields;
  for (const FileCase& f : fileCases()) {
    const std::string target = "/resource/"s + f.name;
    const std::vector<std::vector<http2::HeaderField>> kinds = {
        requestFields("GET", target),
        requestFields("HEAD", target),
        requestFields("GET", target, {{"range", "bytes=2-5"}}),
        requestFields("GET", target, {{"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}}),
    };
    // Each kind twice in a row: the second of the cached tree finds the copy.
    std::vector<std::vector<http2::HeaderField>> requests;
    for (const auto& kind : kinds) {
      requests.push_back(kind);
      requests.push_back(kind);
    }
    const uint64_t hitsBefore = counters_.hits.load();
    const std::vector<std::string> uncached = http2Answers(*uncached_, requests);
    const std::vector<std::string> cached = http2Answers(*cached_, requests);
    EXPECT_EQ(cached, uncached) << f.name;
    EXPECT_EQ(counters_.hits.load() > hitsBefore, f.cached) << f.name;
    ASSERT_FALSE(uncached.empty()) << f.name;
    EXPECT_TRUE(uncached.front().starts_with("headers 1 200")) << uncached.front().substr(0, 200);
  }
}

}  // namespace
}  // namespace https
