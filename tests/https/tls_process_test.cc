// Servers in child processes: a load check that one holds 10,000 idle TLS
// connections (its memory measured on its own and reported, not asserted),
// tickets across a restart, and the accept back-off when the process runs
// out of file descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "https/tls/listener.h"
#include "tests/testing/tls_client.h"
#include "tests/testing/tls_fixtures.h"

namespace https {
namespace {

// Each connection takes a descriptor in the test process and another in the server, so both raise
// their limits first.
constexpr int kConnections = 10000;

// Lifts the soft limit to the hard one, which a process may do without privileges. The hard limit
// stays the ceiling for the number of connections.
void raiseFileLimit() {
  rlimit r;
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

void answerOk(Stream& stream, const ConnectionInfo&) { testing::answerRequestHeads(stream, "ok"); }

// Runs the server in this (child) process and never returns. With a log
// path, standard error goes there; a file limit above 0 is set just before
// serving.
[[noreturn]] void runServer(int portPipe, const std::string& log = "", rlim_t fileLimit = 0) {
  raiseFileLimit();
  if (!log.empty()) {
    // Descriptor 2 is replaced before the server starts, so its first log line already lands in
    // the file.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ConnectionHandlers handlers;
  handlers.http1 = answerOk;
  // The callback runs once the server listens. It reports the port through the pipe, which is what
  // startServer waits for. If serveTls returns, _exit ends the child at once, without the exit
  // handlers and test teardown it inherited through the fork.
  serveTls(":0", testing::fixture("ec.cert"), testing::fixture("ec.key"), handlers,
           [portPipe, fileLimit](uint16_t port) {
             (void)::write(portPipe, &port, sizeof port);
             ::close(portPipe);
             // Lowered only now, after the server has opened the descriptors it needs to start up.
             if (fileLimit > 0) {
               rlimit r;
               ::getrlimit(RLIMIT_NOFILE, &r);
               r.rlim_cur = fileLimit;
               ::setrlimit(RLIMIT_NOFILE, &r);
             }
           });
  ::_exit(1);
}

// Owns the child: leaving the scope kills it and collects its exit status, so no server outlives
// its test and no zombie remains.
struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  ~ServerProcess() {
    // The check matters because kill with -1 would signal every process this one may signal, and 0
    // its whole process group.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forks a server; call before this process starts any threads of its own.
void startServer(ServerProcess& server, const std::string& log = "", rlim_t fileLimit = 0) {
  testing::fixtureDir();  // made before the fork
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Stored in the caller's object straight away, so its destructor still ends the child if an
  // assertion below returns early.
  server.pid = ::fork();
  ASSERT_GE(server.pid, 0);
  if (server.pid == 0) {
    ::close(pipeFds[0]);
    // Never returns, which keeps the child from running on into the rest of the test.
    runServer(pipeFds[1], log, fileLimit);
  }
  ::close(pipeFds[1]);
  // Blocks until the child listens. If the child dies first, the last write end of the pipe
  // closes, read returns 0 and the assertion fails. This works only because the parent closed its
  // own write end above.
  ASSERT_EQ(::read(pipeFds[0], &server.port, sizeof server.port), static_cast<ssize_t>(sizeof server.port));
  ::close(pipeFds[0]);
}

long rssKiB(pid_t pid) {
  std::string status = testing::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  // Skips the six characters of the label. stol ignores the blanks before the number and stops at
  // the unit after it.
  return std::stol(status.substr(at + 6));
}

std::string request(SSL* ssl) {
  const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (SSL_write(ssl, req, sizeof req - 1) <= 0) return "<write failed>";
  std::string answer;
  char buf[256];
  // The lowercase "ok" is the body, which follows the head, so the status line has arrived too by
  // then. "200 OK" in capitals doesn't end the loop.
  while (answer.find("ok") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return answer + "<read failed>";
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

TEST(IdleConnections, TenThousandAreHeld) {
  raiseFileLimit();
  ServerProcess child;
  startServer(child);
  pid_t server = child.pid;
  uint16_t port = child.port;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // 9 is the length byte plus the eight characters of http/1.1.
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);

  // Returns a connected descriptor after a full handshake, or -1. With a null keep the client's
  // TLS state is freed at once and just the socket stays open, so thousands of connections cost
  // this process little memory.
  auto open = [&](SSL** keep) -> int {
    int fd = testing::connectLoopback(port);
    if (fd < 0) return -1;
    SSL* ssl = testing::clientHandshake(ctx, fd);
    if (ssl == nullptr) {
      ::close(fd);
      return -1;
    }
    if (keep != nullptr) {
      *keep = ssl;
    } else {
      SSL_free(ssl);  // frees the client state only; nothing is sent
    }
    return fd;
  };

  // Warm up the workers, the pools and the ticket key before measuring.
  std::vector<int> warm;
  for (int i = 0; i < 64; ++i) warm.push_back(open(nullptr));
  for (int fd : warm) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken after the warm-up connections are gone, so that one-time allocations don't count as cost
  // per connection.
  long before = rssKiB(server);

  SSL* first = nullptr;
  SSL* last = nullptr;
  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < kConnections; ++i) {
    // Only the first and the last connection, i = 0 and i = 9999, keep their TLS state, because
    // requests are sent on those two later.
    int fd = open(i == 0 ? &first : i == kConnections - 1 ? &last : nullptr);
    if (fd < 0) {
      ++failed;
      continue;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rssKiB(server);
  // Copied while the connections are still open; after the cleanup below the map would no longer
  // show their memory.
  if (const char* dump = std::getenv("IDLE_SMAPS_DUMP")) {
    std::string cmd = "cp /proc/" + std::to_string(server) + "/smaps " + dump;
    std::system(cmd.c_str());
  }

  EXPECT_EQ(failed, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(last, nullptr);
  // The oldest and the newest connection must both still answer after the idle time.
  EXPECT_NE(request(first).find("200 OK"), std::string::npos);
  EXPECT_NE(request(last).find("200 OK"), std::string::npos);

  // Growth in KiB turned into bytes and shared out: 200000 KiB more would be 20480 bytes per
  // connection.
  double perConnection = static_cast<double>(after - before) * 1024.0 / kConnections;
  std::printf("server RSS: %ld KiB before, %ld KiB with %d idle connections: %.0f bytes each\n", before,
              after, static_cast<int>(fds.size()), perConnection);
  RecordProperty("rss_kib_before", static_cast<int>(before));
  RecordProperty("rss_kib_after", static_cast<int>(after));
  RecordProperty("bytes_per_idle_connection", static_cast<int>(perConnection));

  for (int fd : fds) ::close(fd);
  SSL_free(first);
  SSL_free(last);
  SSL_CTX_free(ctx);
}

TEST(TicketsAcrossRestart, TicketOfAnEarlierRunGivesAFullHandshake) {
  std::string ticket = testing::fixtureDir() + "/restart.sess";
  std::string client = "openssl s_client -tls1_2 -connect 127.0.0.1:";
  {
    // The inner scope ends this server before the restarted one is launched.
    ServerProcess first;
    startServer(first);
    std::string port = std::to_string(first.port);
    std::string issued = testing::runCommand(client + port + " -sess_out " + ticket + " </dev/null");
    ASSERT_NE(issued.find("TLS session ticket:"), std::string::npos) << issued;
    // Control step: the ticket does resume a session while its server lives, so the full handshake
    // further down comes from the restart.
    std::string again = testing::runCommand(client + port + " -sess_in " + ticket + " </dev/null");
    EXPECT_NE(again.find("Reused, TLSv1.2"), std::string::npos) << again;
  }
  ServerProcess restarted;
  startServer(restarted);
  std::string out =
      testing::runCommand(client + std::to_string(restarted.port) + " -sess_in " + ticket + " </dev/null");
  EXPECT_NE(out.find("New, TLSv1.2"), std::string::npos) << out;
}

TEST(AcceptBackOff, TooManyOpenFilesIsRetriedWithGrowingDelays) {
  std::string log = testing::fixtureDir() + "/backoff.log";
  ServerProcess server;
  // A limit just above what the server holds once it listens.
  startServer(server, log, 24);
  std::vector<int> clients;
  // 40 clients exceed the limit of 24 descriptors. The kernel completes connections in the listen
  // queue before they are accepted, so clients can connect while accept is failing.
  for (int i = 0; i < 40; ++i) {
    int fd = testing::connectLoopback(server.port);
    if (fd >= 0) clients.push_back(fd);
  }
  // The tenth line appears after the first nine delays: 5 + 10 + 20 + 40 + 80 + 160 + 320 + 640 +
  // 1000 = 2275 ms. Four seconds leave a margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  std::string text = testing::readFile(log);
  std::vector<std::string> delays;
  std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(server.port) +
                       ": accept4: too many open files; retrying in ";
  size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    // Moves past the prefix, so that the rest of the line is the delay and the next search finds a
    // later line.
    at += prefix.size();
    delays.push_back(text.substr(at, text.find('\n', at) - at));
  }
  ASSERT_GE(delays.size(), 10u) << text;
  // The server may have logged more retries by now; the first ten show the doubling and the cap of
  // one second.
  delays.resize(10);
  EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                              "640ms", "1s", "1s"}));
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace https
