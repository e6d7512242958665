// Work whose size the client decides lets the other tasks of its worker run:
// the yield budget itself, a listing of a huge directory, a multipart answer
// of thousands of ranges and the parsing of a head with thousands of fields.
// Each case counts how often a busy task on the same worker got its turn
// while the work ran; without yielding it never would.
#include "https/runtime/cooperative_yield.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "https/files/file_server.h"
#include "https/http/router.h"
#include "https/http1/request_head.h"
#include "https/http1/connection.h"
#include "https/runtime/runtime.h"

namespace https {
namespace {

namespace fs = std::filesystem;

// A task on worker 0 (where runTask and the test connections run) that
// counts its turns until stopped.
class TurnCounter {
 public:
  TurnCounter() {
    spawnOn(0, [this] {
      while (!stop_) {
        ++turns_;
        yieldTask();
      }
      stopped_ = true;
    });
  }
  ~TurnCounter() {
    stop_ = true;
    while (!stopped_) ::usleep(1000);
  }
  long turns() const { return turns_; }

 private:
  std::atomic<long> turns_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
};

TEST(YieldBudget, LongWorkLetsTheWorkersOtherTasksRun) {
  TurnCounter counter;
  long turnsDuringWork = -1;
  runTask([&] {
    YieldBudget budget;
    const long before = counter.turns();
    const auto end = std::chrono::steady_clock::now() + 10 * YieldBudget::kSlice;
    while (std::chrono::steady_clock::now() < end) budget.spend();
    turnsDuringWork = counter.turns() - before;
  });
  EXPECT_GT(turnsDuringWork, 0);
}

// A task that runs many short pieces of such work one after another, each
// with a budget of its own (a connection answering request after request
// without waiting), lets the others run as often as one long loop does.
TEST(YieldBudget, ShortBudgetsOneAfterAnotherShareTheTasksSlice) {
  TurnCounter counter;
  long turnsDuringWork = -1;
  runTask([&] {
    const long before = counter.turns();
    const auto end = std::chrono::steady_clock::now() + 10 * YieldBudget::kSlice;
    while (std::chrono::steady_clock::now() < end) {
      YieldBudget budget;
      for (int i = 0; i < 200; ++i) budget.spend();
    }
    turnsDuringWork = counter.turns() - before;
  });
  EXPECT_GT(turnsDuringWork, 0);
}

// Outside a task there is no other task to let run; the work just goes on
// (yielding there would end the program).
TEST(YieldBudget, OutsideATaskWorkGoesOn) {
  YieldBudget budget;
  long steps = 0;
  const auto end = std::chrono::steady_clock::now() + 3 * YieldBudget::kSlice;
  while (std::chrono::steady_clock::now() < end) {
    budget.spend();
    ++steps;
  }
  EXPECT_GT(steps, 0);
}

// A connection whose client sends one request and takes every byte at once,
// as a fast client on a fast network does: no write ever waits.
class EagerClientStream final : public Stream {
 public:
  explicit EagerClientStream(std::string request) : request_(std::move(request)) {}

  support::Result<size_t> read(char* buf, size_t len) override {
    if (request_.empty()) {
      closed_.wait();  // the client stays until the server is done
      return size_t{0};
    }
    const size_t n = std::min(len, request_.size());
    std::memcpy(buf, request_.data(), n);
    request_.erase(0, n);
    return n;
  }
  support::Status write(std::string_view data) override {
    answer_.append(data);
    return {};
  }
  void closeWrite() override {}
  void close() override { closed_.set(); }

  const std::string& answer() const { return answer_; }

 private:
  std::string request_;
  std::string answer_;
  Event closed_;
};

// A resource tree in a temporary directory, served through the real route
// table and connection loop; the handler notes the other task's turns.
class ClientSizedWork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cooperative_yield_XXXXXX";
    root_ = new fs::path(mkdtemp(tmpl));
    fs::create_directories(*root_ / "resource/many");
    for (int i = 0; i < 30000; ++i) {
      std::ofstream(*root_ / "resource/many" / ("entry-" + std::to_string(i)));
    }
    std::ofstream(*root_ / "resource/bytes.txt") << std::string(100000, 'b');
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  // The turns the counter got while the request for `target` was served.
  long turnsWhileServing(const std::string& target, const std::string& extraFields = "") {
    TurnCounter counter;
    long turns = -1;
    Router router;
    Handler files = fileServer(root_->string());
    router.handle("/resource/", [&](ResponseWriter& w, Request& r) {
      const long before = counter.turns();
      files(w, r);
      turns = counter.turns() - before;
    });
    std::string answer;
    runTask([&] {
      EagerClientStream stream("GET " + target + " HTTP/1.1\r\nHost: a\r\n" + extraFields +
                               "Connection: close\r\n\r\n");
      http1::serveHttp1(stream, ConnectionInfo(), router);
      stream.close();
      answer = stream.answer();
    });
    EXPECT_EQ(answer.substr(0, 11), "HTTP/1.1 20") << target;
    EXPECT_GT(answer.size(), 100000u) << target;
    return turns;
  }

  static fs::path* root_;
};

fs::path* ClientSizedWork::root_ = nullptr;

TEST_F(ClientSizedWork, ListingOfAHugeDirectory) { EXPECT_GT(turnsWhileServing("/resource/many/"), 0); }

TEST_F(ClientSizedWork, MultipartAnswerOfManyRanges) {
  std::string ranges = "Range: bytes=0-0";
  for (int i = 1; i < 40000; ++i) ranges += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  EXPECT_GT(turnsWhileServing("/resource/bytes.txt", ranges + "\r\n"), 0);
}

TEST(HeadParsing, HeadOfManyFieldsLetsOthersRun) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 60000; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "\r\n";
  TurnCounter counter;
  long turns = -1;
  bool ok = false;
  runTask([&] {
    Request request;
    http1::RequestHeadFacts facts;
    const long before = counter.turns();
    ok = http1::parseRequestHead(head, request, facts).ok;
    turns = counter.turns() - before;
  });
  EXPECT_TRUE(ok);
  EXPECT_GT(turns, 0);
}

}  // namespace
}  // namespace https
