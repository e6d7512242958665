// The process-wide budget for unfinished request heads: the shared byte
// budget itself (waits in order of arrival, across workers), and the HTTP/1
// input that draws on it for every head byte beyond the first 64 KiB.
#include "https/http1/head_budget.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https/http1/connection.h"
#include "https/runtime/runtime.h"
#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

using namespace std::chrono_literals;

void waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(condition());
}

TEST(SharedByteBudget, TakersWaitInOrderOfArrivalAcrossWorkers) {
  SharedByteBudget budget(100);
  std::mutex mu;
  std::vector<std::string> granted;
  auto taker = [&](size_t worker, size_t bytes, std::string name) {
    spawnOn(worker, [&, bytes, name] {
      budget.take(bytes);
      std::lock_guard<std::mutex> lock(mu);
      granted.push_back(name);
    });
  };
  auto grantedSoFar = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return granted;
  };

  taker(0, 80, "first 80");
  waitUntil([&] { return grantedSoFar().size() == 1; });
  EXPECT_EQ(budget.available(), 20u);

  taker(1, 50, "then 50");
  waitUntil([&] { return budget.waitingTakers() == 1; });
  // 10 would fit, but the taker of 50 came first.
  taker(0, 10, "then 10");
  waitUntil([&] { return budget.waitingTakers() == 2; });
  EXPECT_EQ(grantedSoFar(), std::vector<std::string>{"first 80"});

  budget.giveBack(30);  // 50 left: the first waiter's, none for the second
  waitUntil([&] { return grantedSoFar().size() == 2; });
  EXPECT_EQ(grantedSoFar(), (std::vector<std::string>{"first 80", "then 50"}));
  EXPECT_EQ(budget.waitingTakers(), 1u);
  budget.giveBack(10);
  waitUntil([&] { return grantedSoFar().size() == 3; });
  EXPECT_EQ(grantedSoFar(), (std::vector<std::string>{"first 80", "then 50", "then 10"}));
  EXPECT_EQ(budget.available(), 0u);

  // More than the whole budget is taken as all of it.
  budget.giveBack(100);
  taker(1, 1000, "all");
  waitUntil([&] { return grantedSoFar().size() == 4; });
  EXPECT_EQ(budget.available(), 0u);
  budget.giveBack(100);
  EXPECT_EQ(budget.available(), 100u);
}

// One HTTP/1 connection served on worker 0 over a socket pair; the test
// thread is its client.
class ServedConnection {
 public:
  explicit ServedConnection(Router& router) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client_ = fds[1];
    spawnOn(0, [this, &router, fd = fds[0]] {
      testing::SocketStream stream(fd);
      serveHttp1(stream, ConnectionInfo(), router);
      stream.close();
      done_.set_value();
    });
  }
  ~ServedConnection() {
    ::shutdown(client_, SHUT_WR);
    done_.get_future().wait();
    ::close(client_);
  }
  int fd() const { return client_; }

 private:
  int client_ = -1;
  std::promise<void> done_;
};

Router& okRouter() {
  static Router* router = [] {
    auto* r = new Router;
    r->handle("/", [](ResponseWriter& w, Request& req) { (void)w.write("ok " + req.rawTarget); });
    return r;
  }();
  return *router;
}

std::string readAnswer(int fd, const std::string& ending) {
  std::string got;
  char buf[4096];
  while (got.find(ending) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string headWithField(const std::string& target, size_t fieldBytes) {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\nX: " + std::string(fieldBytes, 'v') + "\r\n\r\n";
}

TEST(HeadBudget, LongHeadsWaitUnreadWhileSpentShortOnesAreServed) {
  SharedByteBudget& budget = unfinishedHeadBudget();
  const size_t all = budget.capacity();
  ASSERT_EQ(budget.available(), all);
  std::promise<void> taken;
  spawnOn(1, [&] {
    budget.take(all);  // as if hoarders held the whole budget
    taken.set_value();
  });
  taken.get_future().wait();

  ::signal(SIGPIPE, SIG_IGN);
  ServedConnection longHead(okRouter());
  std::thread writer([&] { testing::writeAllFd(longHead.fd(), headWithField("/long", 200 << 10)); });
  waitUntil([&] { return budget.waitingTakers() == 1; });

  {
    // Within the bytes every connection may hold, a head is served at once.
    ServedConnection shortHead(okRouter());
    testing::writeAllFd(shortHead.fd(), headWithField("/short", 60 << 10));
    EXPECT_NE(readAnswer(shortHead.fd(), "ok /short").find("\r\n\r\nok /short"), std::string::npos);
  }
  EXPECT_EQ(budget.waitingTakers(), 1u) << "the long head still waits";

  budget.giveBack(all);
  EXPECT_NE(readAnswer(longHead.fd(), "ok /long").find("\r\n\r\nok /long"), std::string::npos);
  writer.join();
  waitUntil([&] { return budget.available() == all; });  // its buffer went back with its bytes
}

}  // namespace
}  // namespace https
