// TLS listener micro benchmarks against a real server on an ephemeral port:
// full handshakes (ECDSA and RSA certificates), resumed handshakes by
// ticket, and small request/answer round trips on one connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "https/tls/listener.h"

namespace {

std::string makeCerts() {
  char tmpl[] = "/tmp/tls_bench_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string cd = "cd " + dir + " && ";
  std::string quiet = " >/dev/null 2>&1";
  std::system((cd + "openssl ecparam -name prime256v1 -genkey -noout -out ec.key" + quiet).c_str());
  std::system((cd + "openssl req -x509 -new -key ec.key -out ec.cert -subj /CN=localhost -days 2" + quiet).c_str());
  std::system((cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.cert -subj /CN=localhost -days 2" + quiet).c_str());
  return dir;
}

const std::string& certDir();
void removeCertDir() { std::system(("rm -rf " + certDir()).c_str()); }

const std::string& certDir() {
  static const std::string& dir = *new std::string([] {
    std::string made = makeCerts();
    std::atexit(removeCertDir);
    return made;
  }());
  return dir;
}

void answer(https::Stream& stream, const https::ConnectionInfo&) {
  char buf[4096];
  while (true) {
    auto n = stream.read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return;
    if (!stream.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").ok()) return;
  }
}

uint16_t server(const std::string& kind) {
  static std::map<std::string, uint16_t> ports;
  auto found = ports.find(kind);
  if (found != ports.end()) return found->second;
  auto ready = std::make_shared<std::promise<uint16_t>>();
  auto port = ready->get_future();
  std::string dir = certDir();
  std::thread([=] {
    https::ConnectionHandlers handlers;
    handlers.http1 = answer;
    https::serveTls("127.0.0.1:0", dir + "/" + kind + ".cert", dir + "/" + kind + ".key", handlers,
                    [ready](uint16_t p) { ready->set_value(p); });
  }).detach();
  return ports[kind] = port.get();
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

void handshakes(benchmark::State& state, const std::string& kind, bool resume) {
  uint16_t port = server(kind);
  SSL_SESSION* session = nullptr;
  for (auto _ : state) {
    int fd = connectTo(port);
    SSL* ssl = SSL_new(clientContext());
    SSL_set_fd(ssl, fd);
    if (resume && session != nullptr) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) != 1) {
      state.SkipWithError("handshake failed");
      SSL_free(ssl);
      ::close(fd);
      break;
    }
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
  int fd = connectTo(port);
  SSL* ssl = SSL_new(clientContext());
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("handshake failed");
    return;
  }
  const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[256];
  for (auto _ : state) {
    SSL_write(ssl, request, sizeof request - 1);
    int got = 0;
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

BENCHMARK(BM_FullHandshakeEcdsa)->UseRealTime();
BENCHMARK(BM_FullHandshakeRsa)->UseRealTime();
BENCHMARK(BM_ResumedHandshake)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
