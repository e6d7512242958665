// An idle HTTP/1.1 keep-alive connection waits for its client without a
// task, and goes on as before when the client comes back or leaves.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "https/http/router.h"
#include "https/http1/connection.h"
#include "https/http2/connection.h"
#include "https/runtime/runtime.h"
#include "https/tls/listener.h"
#include "https/tls/quiet_connections.h"
#include "tests/testing/tls_client.h"
#include "tests/testing/tls_fixtures.h"

namespace https {
namespace {

// A server whose idle HTTP/1.1 connections park; `liveTasks` is the count of
// live tasks once it serves, before any connection.
uint16_t parkingServer(size_t& liveTasks) {
  static Router& router = *[] {
    auto* r = new Router();
    r->handle("/", [](ResponseWriter& w, Request& req) { (void)w.write("ok " + req.method); });
    return r;
  }();
  ConnectionHandlers handlers;
  handlers.http1Parking = [](Stream& stream, const ConnectionInfo& info, std::function<void()> finished) {
    http1::serveHttp1Parking(stream, info, router, std::move(finished));
  };
  handlers.http2Parking = [](Stream& stream, const ConnectionInfo& info, std::function<void()> finished) {
    http2::serveHttp2Parking(stream, info, router, std::move(finished));
  };
  const size_t before = liveTaskCount();
  const uint16_t port = testing::serveTlsInBackground("127.0.0.1:0", testing::fixture("ec.cert"),
                                                      testing::fixture("ec.key"), handlers);
  // The server's own tasks: the serving call's and one accept loop per
  // worker, which may start after the port listens.
  const size_t serverTasks = 1 + workerCount();
  for (int i = 0; i < 1000 && liveTaskCount() < before + serverTasks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  liveTasks = liveTaskCount();
  return port;
}

struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
};

// Sends `request` and reads its answer up to the end of `body`: what came,
// or "" when the connection failed first.
std::string ask(Client& c, const std::string& request, const std::string& body) {
  if (SSL_write(c.ssl, request.data(), static_cast<int>(request.size())) <= 0) return "";
  std::string in;
  char buf[4096];
  while (in.size() < body.size() || in.compare(in.size() - body.size(), body.size(), body) != 0) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// Polls until `done()` holds, for at most a generous while; whether it did.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Opens `count` connections to `port` (offering "h2" when `http2`), each
// with a read time limit so that a server that never answers fails the test
// instead of hanging it; empty when one cannot be made.
std::vector<Client> openClients(uint16_t port, size_t count, bool http2) {
  std::vector<Client> clients(count);
  for (Client& c : clients) {
    c.fd = testing::connectLoopback(port);
    if (c.fd < 0) return {};
    timeval limit{20, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    c.ssl = testing::clientHandshake(testing::clientContext(http2), c.fd);
    if (c.ssl == nullptr) return {};
  }
  return clients;
}

void closeClients(std::vector<Client>& clients) {
  for (Client& c : clients) {
    SSL_free(c.ssl);
    ::close(c.fd);
  }
}

TEST(IdleParking, IdleConnectionsHoldNoTaskAndServeTheirNextRequestsAndEnd) {
  size_t before = 0;
  const uint16_t port = parkingServer(before);
  ASSERT_NE(port, 0);
  // Tasks that may start besides the connections' own: at most one per
  // worker that gives idle connections' buffers back.
  const size_t others = workerCount();
  // Enough connections that a task apiece would show above those.
  const size_t count = others + 8;

  std::vector<Client> clients = openClients(port, count, false);
  ASSERT_EQ(clients.size(), count);
  for (Client& c : clients) {
    ASSERT_NE(ask(c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "ok GET").find("200 OK"), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; }))
      << liveTaskCount() - before << " tasks left for " << count << " idle connections";

  // Each goes on where it stopped: a POST with a body and the stray line end
  // old clients send after it, then a GET, on the same connection.
  for (Client& c : clients) {
    std::string answer = ask(c, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi\r\n", "ok POST");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    answer = ask(c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "ok GET");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  }
  EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; }));

  // A client that leaves while its connection waits: the server sees the
  // end on a new task and closes with its closing alert.
  for (Client& c : clients) {
    EXPECT_EQ(SSL_shutdown(c.ssl), 0);
    ::shutdown(c.fd, SHUT_WR);
    char buf[64];
    EXPECT_EQ(SSL_read(c.ssl, buf, sizeof buf), 0);
    EXPECT_EQ(SSL_get_error(c.ssl, 0), SSL_ERROR_ZERO_RETURN);
    SSL_free(c.ssl);
    ::close(c.fd);
  }
  EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; }));
  // The workers' sweeps of quiet connections may still sleep through their
  // last round; a timer still pending at exit reads as a leak to the leak
  // checker, which does not see task stacks.
  std::this_thread::sleep_for(10 * kQuietLinger);
}

// Reads frames until the DATA frame that ends `stream`; false when the
// connection failed first.
bool readUntilEndOf(Client& c, uint8_t stream) {
  std::string in;
  for (;;) {
    char buf[4096];
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    for (size_t at = 0; at + 9 <= in.size();) {
      const size_t length = static_cast<uint8_t>(in[at]) << 16 | static_cast<uint8_t>(in[at + 1]) << 8 |
                            static_cast<uint8_t>(in[at + 2]);
      if (at + 9 + length > in.size()) break;
      if (in[at + 3] == 0 && (in[at + 4] & 1) != 0 && static_cast<uint8_t>(in[at + 8]) == stream) return true;
      at += 9 + length;
    }
  }
}

// Sends GET / on `stream` (after the preface, empty SETTINGS and their
// acknowledgement when `first`) and reads frames until its DATA with
// END_STREAM; false when the connection failed first.
bool h2Get(Client& c, uint8_t stream, bool first) {
  const std::string block("\x82\x87\x84\x01\x09localhost", 14);
  std::string bytes;
  if (first) {
    bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
            std::string("\0\0\0\x04\x01\0\0\0\0", 9);
  }
  bytes += std::string("\0\0", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\0\0\0", 5) +
           static_cast<char>(stream) + block;
  if (SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
  return readUntilEndOf(c, stream);
}

TEST(IdleParking, IdleHttp2ConnectionsHoldNoTaskAndServeTheirNextStreams) {
  size_t before = 0;
  const uint16_t port = parkingServer(before);
  ASSERT_NE(port, 0);
  const size_t others = workerCount();
  const size_t count = others + 8;

  std::vector<Client> clients = openClients(port, count, true);
  ASSERT_EQ(clients.size(), count);
  for (Client& c : clients) ASSERT_TRUE(h2Get(c, 1, true));
  // Neither the serve loop nor the frame reader keeps a task.
  EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; }))
      << liveTaskCount() - before << " tasks left for " << count << " idle connections";

  for (Client& c : clients) EXPECT_TRUE(h2Get(c, 3, false));
  EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; }));

  // A client that leaves: its connection ends, every task of it with it.
  closeClients(clients);
  EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; }));
}

// A first flight in one record whose frames end exactly where the reader's
// first short read ends: the rest of the record (a request) waits in the
// TLS library, not on the socket, and must still be read.
TEST(IdleParking, Http2ReaderReadsTheRestOfARecordBeforeItWaits) {
  size_t before = 0;
  const uint16_t port = parkingServer(before);
  ASSERT_NE(port, 0);
  Client c;
  c.fd = testing::connectLoopback(port);
  ASSERT_GE(c.fd, 0);
  timeval limit{20, 0};  // a server that never answers fails the read instead of hanging the test
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  c.ssl = testing::clientHandshake(testing::clientContext(true), c.fd);
  ASSERT_NE(c.ssl, nullptr);
  // The preface, SETTINGS and their acknowledgement (42 bytes) and a frame of
  // an unknown type, which is ignored, filling the first 512 bytes.
  std::string first = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                      std::string("\0\0\0\x04\x01\0\0\0\0", 9);
  const size_t fill = 512 - first.size() - 9;
  first += std::string("\0", 1) + static_cast<char>(fill >> 8) + static_cast<char>(fill & 0xff) +
           std::string("\xfa\0\0\0\0\0", 6) + std::string(fill, 'x');
  ASSERT_EQ(first.size(), 512u);
  const std::string block("\x82\x87\x84\x01\x09localhost", 14);
  const std::string headers = std::string("\0\0", 2) + static_cast<char>(block.size()) +
                              std::string("\x01\x05\0\0\0\x01", 6) + block;
  const std::string flight = first + headers;
  ASSERT_EQ(SSL_write(c.ssl, flight.data(), static_cast<int>(flight.size())), static_cast<int>(flight.size()));
  EXPECT_TRUE(readUntilEndOf(c, 1)) << "no answer to the request at the end of the record";
  SSL_free(c.ssl);
  ::close(c.fd);
}


// Reads frames until the server closes the connection; the frames' types
// in order.
std::string frameTypesUntilClosed(Client& c) {
  std::string in;
  char buf[4096];
  int n;
  while ((n = SSL_read(c.ssl, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(n));
  std::string types;
  for (size_t at = 0; at + 9 <= in.size();) {
    types += static_cast<char>('0' + in[at + 3]);
    at += 9 + (static_cast<uint8_t>(in[at]) << 16 | static_cast<uint8_t>(in[at + 1]) << 8 |
               static_cast<uint8_t>(in[at + 2]));
  }
  return types;
}

// Clients that send the preface and nothing more: their connections wait for
// the first frame without a task, and the server still gives up on each when
// its time runs out; the frame reader, parked meanwhile, ends with it.
TEST(IdleParking, Http2ConnectionsWaitingForTheirFirstFrameHoldNoTaskAndTimeOut) {
  size_t before = 0;
  const uint16_t port = parkingServer(before);
  ASSERT_NE(port, 0);
  const size_t others = workerCount();
  std::vector<Client> clients = openClients(port, others + 8, true);
  ASSERT_FALSE(clients.empty());
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (Client& c : clients) {
    ASSERT_EQ(SSL_write(c.ssl, preface.data(), static_cast<int>(preface.size())),
              static_cast<int>(preface.size()));
    char settings[9 + 18];  // the server's SETTINGS frame, three entries
    size_t got = 0;
    while (got < sizeof settings) {
      const int n = SSL_read(c.ssl, settings + got, static_cast<int>(sizeof settings - got));
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
  }
  // Seen with every connection still open: the task count first, then that
  // no connection has been closed yet.
  const auto allOpen = [&] {
    for (Client& c : clients) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) return false;
    }
    return true;
  };
  bool heldNoTask = false;
  for (int i = 0; i < 1000 && !heldNoTask; ++i) {
    const size_t live = liveTaskCount();
    if (!allOpen()) break;
    heldNoTask = live <= before + others;
    if (!heldNoTask) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(heldNoTask) << liveTaskCount() - before << " tasks left for " << clients.size()
                          << " connections waiting for their first frame";
  for (Client& c : clients) EXPECT_EQ(frameTypesUntilClosed(c), "") << "closed without a GOAWAY";
  EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before; })) << liveTaskCount() - before << " tasks left";
  closeClients(clients);
}

// Idle connections that the client's next frames end: each goes on from
// where it waited without a task, answers as a busy one would and leaves no
// task behind.
TEST(IdleParking, IdleHttp2ConnectionsEndCleanlyOnTheirClientsNextFrames) {
  struct Case {
    const char* name;
    std::string frames;
    std::string typesBeforeClose;  // frame types the server sends, in order
  };
  const Case cases[] = {
      // GOAWAY NO_ERROR from the client: the server answers with its own and closes.
      {"client goes away", std::string("\0\0\x08\x07\0\0\0\0\0", 9) + std::string(8, '\0'), "7"},
      // A PING on a stream: connection error, GOAWAY PROTOCOL_ERROR, then the close.
      {"connection error", std::string("\0\0\x08\x06\0\0\0\0\x01", 9) + std::string(8, 'p'), "7"},
  };
  size_t before = 0;
  const uint16_t port = parkingServer(before);
  ASSERT_NE(port, 0);
  const size_t others = workerCount();
  for (const Case& k : cases) {
    std::vector<Client> clients = openClients(port, others + 8, true);
    ASSERT_FALSE(clients.empty()) << k.name;
    for (Client& c : clients) ASSERT_TRUE(h2Get(c, 1, true)) << k.name;
    EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; })) << k.name;
    for (Client& c : clients) {
      ASSERT_EQ(SSL_write(c.ssl, k.frames.data(), static_cast<int>(k.frames.size())),
                static_cast<int>(k.frames.size()))
          << k.name;
      EXPECT_EQ(frameTypesUntilClosed(c), k.typesBeforeClose) << k.name;
    }
    EXPECT_TRUE(eventually([&] { return liveTaskCount() <= before + others; }))
        << k.name << ": " << liveTaskCount() - before << " tasks left";
    closeClients(clients);
  }
}

}  // namespace
}  // namespace https
