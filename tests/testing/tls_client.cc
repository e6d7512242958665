/*
 * Provides both ends of a TLS connection. The server runs on a detached thread and passes its port
 * back through a promise, so a caller can connect as soon as it has the number. The client goes in
 * steps: connect a socket, take a shared context, then do the handshake on the two.
 */
#include "tests/testing/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

namespace https::testing {

uint16_t serveTlsInBackground(const std::string& addr, const std::string& certFile,
                              const std::string& keyFile, const ConnectionHandlers& handlers) {
  // The detached thread may outlive this call, so it shares ownership of the promise and copies
  // the arguments.
  auto ready = std::make_shared<std::promise<uint16_t>>();
  std::future<uint16_t> port = ready->get_future();
  std::thread([=] {
    bool listening = false;
    support::Error e = serveTls(addr, certFile, keyFile, handlers, [&](uint16_t p) {
      listening = true;
      ready->set_value(p);
    });
    (void)e;
    // If serving ends before it listened, the waiting caller still needs a value. The flag is
    // there because setting a promise twice throws.
    if (!listening) ready->set_value(0);
  }).detach();
  return port.get();
}

void answerRequestHeads(Stream& stream, std::string_view body) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  std::string in;
  char buf[4096];
  while (true) {
    auto n = stream.read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return;
    in.append(buf, n.value());
    size_t end;
    // One read may bring several heads, each of which gets its answer; a head cut off at the end
    // of a read stays in `in` until the rest arrives.
    while ((end = in.find("\r\n\r\n")) != std::string::npos) {
      in.erase(0, end + 4);
      if (!stream.write(response).ok()) return;
    }
  }
}

int connectLoopback(uint16_t port, uint16_t* localPort) {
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
  if (localPort != nullptr) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    *localPort = ntohs(local.sin_port);
  }
  return fd;
}

SSL_CTX* clientContext(bool h2) {
  static SSL_CTX* contexts[2] = {};
  // The bool serves as index 0 or 1, and the reference makes the assignment below fill the static
  // slot.
  SSL_CTX*& ctx = contexts[h2];
  if (ctx == nullptr) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // ALPN lists put a length byte before each name: 2, then "h2". The array also has a
    // terminating zero, so 4 - 1 = 3 bytes are passed.
    static const unsigned char h2Only[] = "\x02h2";
    if (h2) SSL_CTX_set_alpn_protos(ctx, h2Only, sizeof h2Only - 1);
  }
  return ctx;
}

SSL* clientHandshake(SSL_CTX* ctx, int fd, SSL_SESSION* session) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // A session has to be set before the handshake, which offers it to the server.
  if (session != nullptr) SSL_set_session(ssl, session);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

}  // namespace https::testing
