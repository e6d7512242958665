// TLS listener micro benchmarks against a real server on an ephemeral port:
// full handshakes (ECDSA and RSA certificates), resumed handshakes by
// ticket, and small request/answer round trips on one connection.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/testing/tls_client.h"
#include "tests/testing/tls_fixtures.h"

namespace {

// Times real TLS connections over loopback from the client's side. server() starts a background
// listener per certificate kind, clientContext() holds the shared client settings, and
// handshakes() runs the connect, handshake and close loop behind three of the benchmarks. The
// round trip benchmark instead opens one connection before its loop and times only the exchanges
// on it.
void answer(https::Stream& stream, const https::ConnectionInfo&) {
  https::testing::answerRequestHeads(stream, "ok");
}

// Remembers the port by kind, so benchmarks that ask for "ec" share one listener, also when the
// library calls them again.
uint16_t server(const std::string& kind) {
  static std::map<std::string, uint16_t> ports;
  auto found = ports.find(kind);
  if (found != ports.end()) return found->second;
  https::ConnectionHandlers handlers;
  handlers.http1 = answer;
  return ports[kind] =
             https::testing::serveTlsInBackground("127.0.0.1:0", https::testing::fixture(kind + ".cert"),
                                                  https::testing::fixture(kind + ".key"), handlers);
}

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    // In TLS 1.2 a ticket arrives within the handshake, so the session can be taken right after
    // it; TLS 1.3 sends tickets later.
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

void handshakes(benchmark::State& state, const std::string& kind, bool resume) {
  uint16_t port = server(kind);
  SSL_SESSION* session = nullptr;
  for (auto _ : state) {
    int fd = https::testing::connectLoopback(port);
    SSL* ssl = https::testing::clientHandshake(clientContext(), fd, resume ? session : nullptr);
    if (ssl == nullptr) {
      state.SkipWithError("handshake failed");
      ::close(fd);
      break;
    }
    // The first pass has no session to offer; later ones offer the one kept here. SSL_get1_session
    // takes its own reference, so the session outlives SSL_free and is released after the loop.
    if (resume && session == nullptr) session = SSL_get1_session(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
  if (session != nullptr) SSL_SESSION_free(session);
  state.SetItemsProcessed(state.iterations());
}

void BM_FullHandshakeEcdsa(benchmark::State& state) { handshakes(state, "ec", false); }
void BM_FullHandshakeRsa(benchmark::State& state) { handshakes(state, "rsa", false); }
void BM_ResumedHandshake(benchmark::State& state) { handshakes(state, "ec", true); }

void BM_RequestRoundTrip(benchmark::State& state) {
  uint16_t port = server("ec");
  int fd = https::testing::connectLoopback(port);
  SSL* ssl = https::testing::clientHandshake(clientContext(), fd);
  if (ssl == nullptr) {
    state.SkipWithError("handshake failed");
    ::close(fd);
    return;
  }
  const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[256];
  for (auto _ : state) {
    SSL_write(ssl, request, sizeof request - 1);
    int got = 0;
    // An answer can arrive over several reads, so sizes add up: 25 and then 30 bytes end the loop
    // at 55.
    while (got < 40) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got += n;
    }
  }
  state.SetItemsProcessed(state.iterations());
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

// Wall-clock time, because the client's CPU time would leave out its waits for the server.
BENCHMARK(BM_FullHandshakeEcdsa)->UseRealTime();
BENCHMARK(BM_FullHandshakeRsa)->UseRealTime();
BENCHMARK(BM_ResumedHandshake)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
