// What a TLS connection holds of the library's memory while it is busy and
// once it is idle, and that giving buffers back never loses a byte. The
// library's allocations are counted through its memory hooks, installed
// before its first allocation; blocks made on any thread but the test's own
// (where the client runs) belong to the server.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https/http/router.h"
#include "https/http2/connection.h"
#include "https/runtime/runtime.h"
#include "https/tls/listener.h"
#include "tests/testing/tls_client.h"
#include "tests/testing/tls_fixtures.h"

namespace https {
namespace {

// ---- counting the server's share of the library's heap ----

struct alignas(16) BlockHeader {
  size_t size;
  bool server;
};

const std::thread::id testThread = std::this_thread::get_id();
std::atomic<long> serverHeld{0};

void* countedMalloc(size_t n, const char*, int) {
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
  if (h == nullptr) return nullptr;
  h->size = n;
  h->server = std::this_thread::get_id() != testThread;
  if (h->server) serverHeld += static_cast<long>(n);
  return h + 1;
}

void countedFree(void* p, const char*, int) {
  if (p == nullptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  if (h->server) serverHeld -= static_cast<long>(h->size);
  std::free(h);
}

void* countedRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return countedMalloc(n, file, line);
  void* fresh = countedMalloc(n, file, line);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, std::min(n, (static_cast<BlockHeader*>(p) - 1)->size));
  countedFree(p, file, line);
  return fresh;
}

const bool hooksInstalled = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

// A record buffer of the library is over 16 KiB; a connection that keeps
// both holds at least this much more than one that gave them back.
constexpr long kBothRecordBuffers = 2 * 16384;

// ---- the server side ----

// What the handler saw, for the client to check.
std::mutex reportMu;
std::vector<long> busyHeld;      // right after each answer
std::vector<long> releasedHeld;  // right after releaseBuffers()
std::atomic<bool> awaitReturned{false};

std::string readLine(Stream& stream, std::string& in) {
  char buf[512];
  size_t end;
  while ((end = in.find('\n')) == std::string::npos) {
    auto n = stream.read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return "";
    in.append(buf, n.value());
  }
  std::string line = in.substr(0, end);
  in.erase(0, end + 1);
  return line;
}

// Answers each line "N" with N bytes, notes what the library holds right
// after the answer and after an explicit release, and then waits for the
// next line the way an idle keep-alive connection does.
void sizedAnswers(Stream& stream, const ConnectionInfo&) {
  std::string in;
  for (;;) {
    std::string line = readLine(stream, in);
    if (line.empty()) return;
    if (!stream.write(std::string(std::stoul(line), 'a')).ok()) return;
    long busy = serverHeld.load();
    stream.releaseBuffers();
    long released = serverHeld.load();
    {
      std::lock_guard<std::mutex> lock(reportMu);
      busyHeld.push_back(busy);
      releasedHeld.push_back(released);
    }
    // The explicit release gave everything back; a second answer and the
    // idle wait show the release that happens by itself.
    if (!stream.write("\n").ok()) return;
    awaitReturned = false;
    if (in.empty()) stream.awaitInput();
    awaitReturned = true;
  }
}

// Echoes the bytes it reads while another task of the connection gives the
// buffers back again and again, as an idle decision taken elsewhere would.
void echoWhileReleasing(Stream& stream, const ConnectionInfo&) {
  bool reading = true;
  Event releaserDone;
  spawn([&] {
    while (reading) {
      stream.releaseBuffers();
      sleepFor(std::chrono::milliseconds(1));
    }
    releaserDone.set();
  });
  char buf[65536];
  for (;;) {
    auto n = stream.read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) break;
    if (!stream.write(std::string_view(buf, n.value())).ok()) break;
  }
  reading = false;
  releaserDone.wait();
}

uint16_t server(void (*handler)(Stream&, const ConnectionInfo&)) {
  ConnectionHandlers handlers;
  handlers.http1 = handler;
  // HTTP/2 connections get the real connection handler (every answer is
  // the not-found one).
  static Router router;
  handlers.http2 = [](Stream& stream, const ConnectionInfo& info) {
    http2::serveHttp2(stream, info, router);
  };
  return testing::serveTlsInBackground("127.0.0.1:0", testing::fixture("ec.cert"), testing::fixture("ec.key"),
                                       handlers);
}

// ---- the client side ----

bool readExactly(SSL* ssl, std::string& out, size_t want) {
  char buf[16384];
  while (out.size() < want) {
    int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, want - out.size())));
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Polls until the server holds at most `limit` bytes of the library's heap;
// the last value seen.
long waitUntilServerHoldsAtMost(long limit) {
  long held = serverHeld.load();
  for (int i = 0; i < 1000 && held > limit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = serverHeld.load();
  }
  return held;
}

TEST(TlsBuffers, KeptWhileBusyAndGivenBackWhenIdle) {
  ASSERT_TRUE(hooksInstalled) << "the library allocated before the hooks were installed";
  const uint16_t port = server(sizedAnswers);
  ASSERT_NE(port, 0);
  const int fd = testing::connectLoopback(port);
  SSL* ssl = testing::clientHandshake(testing::clientContext(), fd);
  ASSERT_NE(ssl, nullptr);

  // Answers of one byte, exactly one record, and several records and
  // encryption rounds.
  const std::vector<size_t> sizes = {1, 16384, 200000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("answer of " + std::to_string(sizes[i]) + " bytes");
    const std::string request = std::to_string(sizes[i]) + "\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string answer;
    ASSERT_TRUE(readExactly(ssl, answer, sizes[i] + 1));
    EXPECT_EQ(answer, std::string(sizes[i], 'a') + "\n");

    long busy = 0;
    long released = 0;
    {
      std::lock_guard<std::mutex> lock(reportMu);
      ASSERT_EQ(busyHeld.size(), i + 1);
      busy = busyHeld[i];
      released = releasedHeld[i];
    }
    // Busy: both record buffers are still there after the read and the write.
    EXPECT_GE(busy - released, kBothRecordBuffers);

    // Idle: the connection waits for a quiet peer and gives its buffers
    // back by itself, without returning from the wait.
    EXPECT_LE(waitUntilServerHoldsAtMost(released), released);
    EXPECT_FALSE(awaitReturned.load());
  }
  SSL_free(ssl);
  ::close(fd);
}

// A record whose first part has reached the library when the buffers are
// given back: the part is kept and the record is read whole.
TEST(TlsBuffers, ReleaseNeverDropsPartOfARecord) {
  ASSERT_TRUE(hooksInstalled);
  const uint16_t port = server(echoWhileReleasing);
  ASSERT_NE(port, 0);
  // Cuts inside the header, right after it, inside the body and one byte
  // before its end.
  const std::string payload(10000, 'r');
  const size_t record = 5 + 8 + payload.size() + 16;  // header, explicit nonce, text, tag (AES-GCM)
  for (size_t cut : std::vector<size_t>{3, 5, 6, 3000, record - 1}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    const int fd = testing::connectLoopback(port);
    SSL* ssl = testing::clientHandshake(testing::clientContext(), fd);
    ASSERT_NE(ssl, nullptr);
    // The record goes to memory first, so that it can be sent in two parts.
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, memory);
    ASSERT_EQ(SSL_write(ssl, payload.data(), static_cast<int>(payload.size())),
              static_cast<int>(payload.size()));
    std::string bytes(static_cast<size_t>(BIO_pending(memory)), '\0');
    ASSERT_EQ(BIO_read(memory, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(bytes.size(), record);

    ASSERT_EQ(::send(fd, bytes.data(), cut, 0), static_cast<ssize_t>(cut));
    // Time for the server to hand the part over and to release meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::send(fd, bytes.data() + cut, bytes.size() - cut, 0),
              static_cast<ssize_t>(bytes.size() - cut));

    std::string echoed;
    EXPECT_TRUE(readExactly(ssl, echoed, payload.size()));
    EXPECT_EQ(echoed, payload);
    SSL_free(ssl);
    ::close(fd);
  }
}

// An HTTP/2 connection between bursts gives the record buffers back once
// its own idle decision is taken.
TEST(TlsBuffers, IdleHttp2ConnectionGivesThemBack) {
  ASSERT_TRUE(hooksInstalled);
  const uint16_t port = server(sizedAnswers);
  ASSERT_NE(port, 0);
  const long before = serverHeld.load();
  const int fd = testing::connectLoopback(port);
  SSL* ssl = testing::clientHandshake(testing::clientContext(true), fd);
  ASSERT_NE(ssl, nullptr);
  // The preface, empty SETTINGS, their acknowledgement and GET / on stream 1.
  const std::string block = std::string("\x82\x87\x84\x01\x09localhost", 14);
  std::string bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                      std::string("\0\0\0\x04\0\0\0\0\0", 9) + std::string("\0\0\0\x04\x01\0\0\0\0", 9) +
                      std::string("\0\0", 2) + static_cast<char>(block.size()) +
                      std::string("\x01\x05\0\0\0\x01", 6) + block;
  ASSERT_EQ(SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  // Frames until the end of stream 1 (a DATA frame with END_STREAM).
  std::string in;
  bool ended = false;
  while (!ended) {
    char buf[4096];
    int n = SSL_read(ssl, buf, sizeof buf);
    ASSERT_GT(n, 0);
    in.append(buf, static_cast<size_t>(n));
    for (size_t at = 0; at + 9 <= in.size();) {
      const size_t length = static_cast<uint8_t>(in[at]) << 16 | static_cast<uint8_t>(in[at + 1]) << 8 |
                            static_cast<uint8_t>(in[at + 2]);
      if (at + 9 + length > in.size()) break;
      if (in[at + 3] == 0 && (in[at + 4] & 1) != 0) ended = true;
      at += 9 + length;
    }
  }
  // Idle, the connection keeps its session and cipher states (about 12 KB,
  // with the process-wide state of a first handshake about 19) but not its
  // two record buffers (over 32 KB together).
  EXPECT_LT(waitUntilServerHoldsAtMost(before + kBothRecordBuffers) - before, kBothRecordBuffers);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace
}  // namespace https
