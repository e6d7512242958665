#include "https/tls/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <memory>

#include "https/tls/certificate_pair.h"
#include "https/runtime/listen_socket.h"
#include "https/runtime/logger.h"
#include "https/runtime/runtime.h"
#include "https/runtime/runtime_asio.h"
#include "https/tls/connection.h"
#include "https/tls/context.h"
#include "support/os_error.h"

namespace https {
namespace {

using support::Error;

constexpr int kKeepAliveSeconds = 180;

// Keep-alive probes as the listener settings say; no Nagle delay, since every
// write already carries whole records (a response, a handshake flight).
void setConnectionOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

struct Shared {
  std::unique_ptr<TlsContext> tls;
  ConnectionHandlers handlers;
};

// One connection, on its own task: handshake, then the protocol's handler.
void serveConnection(const std::shared_ptr<const Shared>& shared, int fd, int family) {
  boost::asio::ip::tcp::socket socket(currentContext());
  boost::system::error_code ec;
  socket.assign(family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd,
                ec);
  if (ec) {
    ::close(fd);
    return;
  }
  TlsConnection conn(std::move(socket), *shared->tls);
  support::Status handshake = conn.handshake();
  if (!handshake.ok()) {
    logLine("http: TLS handshake error from " + conn.remoteAddress() + ": " +
            handshake.error().text());
    conn.abort();
    return;
  }
  ConnectionInfo info{conn.remoteAddress(), conn.state()};
  const std::string& protocol = info.tls.negotiatedProtocol;
  if (protocol.empty() || protocol == "http/1.1" || protocol == "http/1.0") {
    if (shared->handlers.http1) shared->handlers.http1(conn, info);
    conn.close();
  } else if (protocol == "h2" && shared->handlers.http2) {
    shared->handlers.http2(conn, info);
    conn.close();
  } else {
    conn.abort();  // a protocol of the client's own choosing (NPN)
  }
}

Error acceptLoop(const ListenSocket& listener, const std::shared_ptr<const Shared>& shared) {
  boost::asio::ip::tcp::acceptor acceptor(currentContext());
  boost::system::error_code ec;
  acceptor.assign(listener.family == AF_INET6 ? boost::asio::ip::tcp::v6()
                                              : boost::asio::ip::tcp::v4(),
                  listener.fd, ec);
  if (ec) {
    ::close(listener.fd);
    return Error("accept tcp " + listener.boundAddress + ": " + ec.message());
  }
  size_t nextWorker = 0;
  std::chrono::milliseconds delay(0);
  while (true) {
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      setConnectionOptions(fd);
      int family = listener.family;
      spawnOn(nextWorker++, [shared, fd, family] { serveConnection(shared, fd, family); });
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      Suspension s;
      acceptor.async_wait(boost::asio::socket_base::wait_read, s.yield()[ec]);
      continue;
    }
    Error error("accept tcp " + listener.boundAddress + ": accept4: " + support::osErrorText(err));
    if (!isTransientAcceptError(err)) {
      acceptor.close(ec);
      return error;
    }
    delay = nextAcceptDelay(delay);
    logLine("http: Accept error: " + error.text() + "; retrying in " + formatDelay(delay));
    sleepFor(delay);
  }
}

}  // namespace

support::Error serveTls(std::string_view addr, std::string_view certFile, std::string_view keyFile,
                        const ConnectionHandlers& handlers,
                        const std::function<void(uint16_t port)>& onListening) {
  if (!inTask()) {
    Error result;
    runTask([&] { result = serveTls(addr, certFile, keyFile, handlers, onListening); });
    return result;
  }

  auto pair = loadCertificatePair(certFile, keyFile);
  if (!pair.ok()) return pair.error();
  auto tls = TlsContext::create(pair.value(), static_cast<bool>(handlers.http2));
  if (!tls.ok()) return tls.error();
  auto shared = std::make_shared<Shared>();
  shared->tls = std::move(tls.value());
  shared->handlers = handlers;

  auto listener = openListenSocket(addr);
  if (!listener.ok()) return listener.error();
  if (onListening) onListening(listener->port);
  return acceptLoop(listener.value(), shared);
}

}  // namespace https
