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
#include "tests/testing/socket_stream.h"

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

// A task on `worker` that holds a share of `budget`: it takes `bytes`, then
// waits as a head waits for its client, open to being taken back, until the
// budget reclaims it or the test lets it go.
class Holder {
 public:
  Holder(SharedByteBudget& budget, size_t worker, size_t bytes, bool reclaimable) : worker_(worker) {
    spawnOn(worker, [this, &budget, bytes, reclaimable] {
      SharedByteBudget::Share share(budget, &Holder::onReclaim, this);
      took_ = share.take(bytes, nullptr, nullptr);
      share.setReclaimable(reclaimable);
      holding_ = true;
      release_.wait();
      share.setReclaimable(false);
      share.giveBackAll();
      done_ = true;
    });
    waitUntil([this] { return holding_.load(); });
  }
  ~Holder() {
    spawnOn(worker_, [this] { letGo(); });
    waitUntil([this] { return done_.load(); });
  }
  bool took() const { return took_; }
  bool reclaimed() const { return reclaimed_; }
  bool done() const { return done_; }

 private:
  static void onReclaim(void* self) {
    auto* h = static_cast<Holder*>(self);
    h->reclaimed_ = true;
    h->letGo();
  }
  void letGo() {
    // The event belongs to the holder's worker; reclaims arrive there.
    release_.set();
  }

  size_t worker_;
  std::atomic<bool> took_{false}, holding_{false}, reclaimed_{false}, done_{false};
  Event release_;
};

constexpr SharedByteBudget::Timing kQuickTiming{std::chrono::milliseconds(2), std::chrono::milliseconds(20)};

// A taker through a share, waiting on `worker`; its client "leaves" when
// `gone` is set.
struct ShareTaker {
  std::atomic<bool> gone{false};
  std::atomic<int> outcome{-1};  // 1 taken, 0 refused
  ShareTaker(SharedByteBudget& budget, size_t worker, size_t bytes) {
    spawnOn(worker, [this, &budget, bytes] {
      SharedByteBudget::Share share(
          budget, [](void*) {}, nullptr);
      bool ok = share.take(
          bytes, [](void* self) { return static_cast<ShareTaker*>(self)->gone.load(); }, this);
      outcome = ok ? 1 : 0;
    });
  }
};

// Two holders that each wait for more than the other leaves: the stalled
// waiter behind is taken back, so the one at the front goes on.
TEST(SharedByteBudget, HoldersWaitingForEachOtherDoNotWaitForEver) {
  SharedByteBudget budget(100, kQuickTiming);
  std::atomic<int> results[2] = {-1, -1};
  std::atomic<int> holding{0};
  std::atomic<bool> goOn[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    spawnOn(static_cast<size_t>(i), [&, i] {
      SharedByteBudget::Share share(
          budget, [](void*) {}, nullptr);
      if (!share.take(50, nullptr, nullptr)) return;
      share.noteProgress();
      ++holding;
      while (!goOn[i]) sleepFor(std::chrono::milliseconds(1));
      results[i] = share.take(40, nullptr, nullptr) ? 1 : 0;
    });
  }
  waitUntil([&] { return holding == 2; });
  for (int i = 0; i < 2; ++i) {
    goOn[i] = true;
    waitUntil([&] { return budget.waitingTakers() == static_cast<size_t>(i) + 1; });
  }
  waitUntil([&] { return results[0] != -1 && results[1] != -1; });
  EXPECT_EQ(results[0], 1);  // the first to wait goes on
  EXPECT_EQ(results[1], 0);  // the one behind it was taken back
  waitUntil([&] { return budget.available() == 100; });
}

TEST(SharedByteBudget, AWaiterWhoseClientLeftLeavesTheQueueAndThoseBehindMoveOn) {
  SharedByteBudget budget(100, kQuickTiming);
  std::promise<void> taken;
  spawnOn(1, [&] {
    budget.take(90);
    taken.set_value();
  });
  taken.get_future().wait();
  ShareTaker large(budget, 0, 50);
  waitUntil([&] { return budget.waitingTakers() == 1; });
  ShareTaker small(budget, 1, 10);  // would fit, but waits behind the large one
  waitUntil([&] { return budget.waitingTakers() == 2; });
  EXPECT_EQ(small.outcome, -1);

  large.gone = true;
  waitUntil([&] { return large.outcome != -1; });
  EXPECT_EQ(large.outcome, 0);
  waitUntil([&] { return small.outcome != -1; });
  EXPECT_EQ(small.outcome, 1);
  EXPECT_EQ(budget.waitingTakers(), 0u);
  EXPECT_EQ(budget.available(), 10u);  // the small one's share went back at its task's end
  budget.giveBack(90);
}

TEST(SharedByteBudget, StalledHoldersAreTakenBackOldestFirstUntilTheWaitersAreCovered) {
  SharedByteBudget budget(100, kQuickTiming);
  Holder working(budget, 1, 20, /*reclaimable=*/false);
  Holder oldest(budget, 0, 30, true);
  std::this_thread::sleep_for(5ms);  // so that `oldest` stalled first
  Holder younger(budget, 1, 30, true);
  ASSERT_TRUE(working.took() && oldest.took() && younger.took());
  EXPECT_EQ(budget.available(), 20u);
  EXPECT_EQ(budget.holdingShares(), 3u);

  ShareTaker honest(budget, 0, 40);  // 20 free and the oldest's 30 cover it
  waitUntil([&] { return honest.outcome != -1; });
  EXPECT_EQ(honest.outcome, 1);
  EXPECT_TRUE(oldest.reclaimed());
  EXPECT_FALSE(younger.reclaimed());
  EXPECT_FALSE(working.reclaimed());
  EXPECT_EQ(budget.available(), 50u);  // the honest taker's share went back at its end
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
      http1::serveHttp1(stream, ConnectionInfo(), router);
      stream.close();
      done_.set_value();
    });
  }
  ~ServedConnection() {
    ::shutdown(client_, SHUT_WR);
    done_.get_future().wait();
    // The task is still returning after its last step; a task after it on the
    // same worker starts only once it has, so nothing of it is left at exit.
    runTask([] {});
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
  SharedByteBudget& budget = http1::unfinishedHeadBudget();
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

// A long head that waits for budget gives up its place, its connection and
// its descriptor as soon as its client leaves.
TEST(HeadBudget, AWaitingHeadWhoseClientLeavesEndsItsConnection) {
  SharedByteBudget& budget = http1::unfinishedHeadBudget();
  const size_t all = budget.capacity();
  std::promise<void> taken;
  spawnOn(1, [&] {
    budget.take(all);
    taken.set_value();
  });
  taken.get_future().wait();

  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<bool> ended{false};
  spawnOn(0, [&, fd = fds[0]] {
    testing::SocketStream stream(fd);
    http1::serveHttp1(stream, ConnectionInfo(), okRouter());
    stream.close();
    ended = true;
  });
  std::thread writer([&] { testing::writeAllFd(fds[1], headWithField("/long", 200 << 10)); });
  waitUntil([&] { return budget.waitingTakers() == 1; });
  ::shutdown(fds[1], SHUT_RDWR);  // the client goes
  waitUntil([&] { return ended.load(); });
  EXPECT_EQ(budget.waitingTakers(), 0u);
  writer.join();
  ::close(fds[1]);
  budget.giveBack(all);
  EXPECT_EQ(budget.available(), all);
}

// While budget is spent, a head that holds some and has stalled for the
// stall limit loses it and its connection, so that an honest head waiting
// behind it is served.
TEST(HeadBudget, AStalledHoarderMakesWayForAnHonestHead) {
  SharedByteBudget& budget = http1::unfinishedHeadBudget();
  const size_t all = budget.capacity();
  const size_t hoarded = (64 << 10) + (128 << 10);  // a buffer grown to 256 KiB
  std::promise<void> taken;
  spawnOn(1, [&] {
    budget.take(all - hoarded);
    taken.set_value();
  });
  taken.get_future().wait();

  ::signal(SIGPIPE, SIG_IGN);
  ServedConnection hoarder(okRouter());
  std::string unfinished = headWithField("/hoard", 200 << 10);
  unfinished.resize(unfinished.size() - 4);  // never ends
  testing::writeAllFd(hoarder.fd(), unfinished);
  waitUntil([&] { return budget.available() == 0 && budget.holdingShares() == 1; });

  {
    ServedConnection honest(okRouter());
    testing::writeAllFd(honest.fd(), headWithField("/honest", 100 << 10));
    EXPECT_NE(readAnswer(honest.fd(), "ok /honest").find("\r\n\r\nok /honest"), std::string::npos);
  }
  EXPECT_EQ(testing::readToEndFd(hoarder.fd()), "") << "the hoarder's connection ended without an answer";
  budget.giveBack(all - hoarded);
  waitUntil([&] { return budget.available() == all; });
}

}  // namespace
}  // namespace https
