// The listening socket: backlog, address forms and texts, accept back-off.
#include "https/runtime/listen_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/testing/tls_fixtures.h"

namespace https {
namespace {

using namespace std::chrono_literals;

// Each case writes one small file and has listenBacklog read it back. Only the first field of the
// first line counts, so "  511 extra" gives 511. A zero, an empty file, a word and an absent file
// fall back to 128, and 70000 is cut to 65535, the largest 16-bit value.
TEST(ListenSocket, BacklogFromTheFirstLine) {
  const struct {
    std::string content;  // "<missing>" for no file
    int backlog;
  } cases[] = {
      {"4096\n", 4096}, {"  511 extra\nmore\n", 511}, {"0\n", 128},       {"", 128},
      {"abc\n", 128},   {"70000\n", 65535},           {"<missing>", 128},
  };
  std::string path = testing::fixtureDir() + "/somaxconn";
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    // The unlink above matters for the missing case: without it the file of the case before would
    // still be there and give 65535.
    if (c.content != "<missing>") testing::writeFile(path, c.content);
    EXPECT_EQ(listenBacklog(path.c_str()), c.backlog) << c.content;
  }
}

TEST(ListenSocket, BackOffDelaysAndTheirShortForm) {
  std::vector<std::string> shown;
  std::chrono::milliseconds delay(0);
  for (int i = 0; i < 10; ++i) {
    // Each result is fed back in: 0 starts the series at 5ms, then it doubles up to 640ms. The
    // next step would be 1280ms, but the cap holds it at one second, which prints as "1s" and not
    // "1000ms".
    delay = nextAcceptDelay(delay);
    shown.push_back(formatDelay(delay));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms",
                                             "1s", "1s"}));
}

TEST(ListenSocket, TransientAcceptErrors) {
  for (int e : {EINTR, EMFILE, ECONNRESET, ECONNABORTED, EAGAIN, ETIMEDOUT}) {
    EXPECT_TRUE(isTransientAcceptError(e)) << e;
  }
  // ENFILE, the system-wide file limit, is not transient here, while EMFILE, the limit of the
  // process, is.
  for (int e : {EBADF, EINVAL, ENOTSOCK, ENFILE, ENOMEM}) EXPECT_FALSE(isTransientAcceptError(e)) << e;
}

TEST(ListenSocket, AddressFormsAndErrors) {
  auto any = openListenSocket(":0");
  ASSERT_TRUE(any.ok()) << any.error().text();
  EXPECT_NE(any->port, 0);
  EXPECT_EQ(any->boundAddress, "[::]:" + std::to_string(any->port));

  const struct {
    std::string addr;
    std::string error;
  } cases[] = {
      {":" + std::to_string(any->port),
       "listen tcp :" + std::to_string(any->port) + ": bind: address already in use"},
      {"[::]:" + std::to_string(any->port),
       "listen tcp [::]:" + std::to_string(any->port) + ": bind: address already in use"},
      {"127.0.0.1:" + std::to_string(any->port),
       "listen tcp 127.0.0.1:" + std::to_string(any->port) + ": bind: address already in use"},
      {"localhost", "listen tcp localhost: address localhost: missing port in address"},
      {":nosuchservice", "listen tcp :nosuchservice: unknown port"},
      {":70000", "listen tcp :70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto s = openListenSocket(c.addr);
    ASSERT_FALSE(s.ok()) << c.addr;
    EXPECT_EQ(s.error().text(), c.error);
  }
  ::close(any->fd);

  auto v4 = openListenSocket("127.0.0.1:0");
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  EXPECT_EQ(v4->boundAddress, "127.0.0.1:" + std::to_string(v4->port));
  ::close(v4->fd);
}

}  // namespace
}  // namespace https

namespace https {
namespace {

int intOption(int fd, int level, int name) {
  // A failed getsockopt leaves the -1, which equals none of the expected values.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// Keep-alive and no-delay are set once on the listening socket; every
// accepted connection must carry them without a call of its own.
TEST(ListenSocket, AcceptedConnectionsInheritTheOptions) {
  auto listener = openListenSocket("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  // Set before the client connects: on Linux a connection takes its options from the listener when
  // the handshake completes.
  setInheritedConnectionOptions(listener->fd, 180);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = -1;
  // Tries for about a second, a millisecond apart, since an accept that finds nothing ready may
  // return at once with -1.
  for (int i = 0; i < 1000 && accepted < 0; ++i) {
    accepted = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) ::usleep(1000);
  }
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  // The one value of 180 seconds sets both the idle time before the first probe and the gap
  // between probes.
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 180);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 180);
  ::close(accepted);
  ::close(client);
  ::close(listener->fd);
}

}  // namespace
}  // namespace https
