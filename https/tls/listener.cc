#include "https/tls/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "https/tls/certificate_pair.h"
#include "https/runtime/connection_placement.h"
#include "https/runtime/listen_socket.h"
#include "https/runtime/logger.h"
#include "https/runtime/runtime.h"
#include "https/runtime/runtime_asio.h"
#include "https/runtime/socket_address.h"
#include "https/runtime/task_socket.h"
#include "https/tls/connection.h"
#include "https/tls/context.h"
#include "support/os_error.h"

namespace https {
namespace {

using support::Error;

constexpr int kKeepAliveSeconds = 180;

// A worker's accept loop yields after this many connections in a row, so that
// their handshakes start and the other workers take their share.
constexpr int kAcceptBurst = 8;

struct Shared {
  std::unique_ptr<TlsContext> tls;
  ConnectionHandlers handlers;
  ListenSocket listener;
  // The serving call waits on its own worker for the first error that ends
  // accepting on any worker.
  boost::asio::io_context* servingContext = nullptr;
  std::optional<Error> failure;
  Event failed;
  // Open connections per worker, for spreading them evenly.
  std::unique_ptr<ConnectionPlacement> placement;
};

using ParkingHandler = std::function<void(Stream&, const ConnectionInfo&, std::function<void()>)>;

// One connection while it is open: it outlives its first task when its
// handler parks it.
struct OpenConnection {
  OpenConnection(int fd, std::string remote, const TlsContext& tls) : conn(fd, std::move(remote), tls) {}
  TlsConnection conn;
  ConnectionInfo info;
};

// One connection, from its own task: handshake, then the protocol's handler.
// `closed()` is called once the connection is closed, on the task that
// closed it.
void serveConnection(const std::shared_ptr<Shared>& shared, int fd, std::string remote,
                     std::function<void()> closed) {
  auto open = std::make_unique<OpenConnection>(fd, std::move(remote), *shared->tls);
  TlsConnection& conn = open->conn;
  support::Status handshake = conn.handshake();
  if (!handshake.ok()) {
    logLine("http: TLS handshake error from " + conn.remoteAddress() + ": " + handshake.error().text());
    conn.abort();
    open.reset();
    return closed();
  }
  open->info = ConnectionInfo{conn.remoteAddress(), conn.state()};
  const ConnectionInfo& info = open->info;
  const std::string& protocol = info.tls.negotiatedProtocol;
  const bool http1 = protocol.empty() || protocol == "http/1.1" || protocol == "http/1.0";
  const bool http2 = protocol == "h2";
  const ParkingHandler* parkingHandler =
      http1 ? &shared->handlers.http1Parking : http2 ? &shared->handlers.http2Parking : nullptr;
  if (parkingHandler != nullptr && *parkingHandler) {
    OpenConnection* parking = open.release();
    (*parkingHandler)(parking->conn, parking->info, [parking, closed = std::move(closed)] {
      parking->conn.close();
      delete parking;
      closed();
    });
    return;
  }
  if (http1) {
    if (shared->handlers.http1) shared->handlers.http1(conn, info);
    conn.close();
  } else if (http2 && shared->handlers.http2) {
    shared->handlers.http2(conn, info);
    conn.close();
  } else {
    conn.abort();  // a protocol of the client's own choosing (NPN)
  }
  open.reset();
  closed();
}

// Accepts on the calling worker until an error that is not transient. Every
// worker runs one such loop on the one listening socket. Running out of
// descriptors hits every worker at once; only the first worker's loop logs
// it, so the log shows one back-off sequence as with a single loop.
Error acceptLoop(const std::shared_ptr<Shared>& shared, size_t worker) {
  bool logsForAll = worker == 0;
  const ListenSocket& listener = shared->listener;
  TaskSocket socket(listener.fd, false);
  std::chrono::milliseconds delay(0);
  int burst = 0;
  while (true) {
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    int fd = socket.mayBeReadable() ? ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                                SOCK_NONBLOCK | SOCK_CLOEXEC)
                                    : (errno = EAGAIN, -1);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      std::string remote = socketAddressText(reinterpret_cast<const sockaddr*>(&peer));
      size_t target = shared->placement->place(worker);
      auto serve = [shared, fd, target, remote = std::move(remote)]() mutable {
        serveConnection(shared, fd, std::move(remote), [shared, target] { shared->placement->closed(target); });
      };
      // A task group of its own: the connection's share of its worker.
      spawnOn(target, std::move(serve));
      if (++burst == kAcceptBurst) {
        burst = 0;
        yieldTask();
      }
      continue;
    }
    burst = 0;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      socket.noteDrained();
      socket.waitReadable();
      continue;
    }
    Error error("accept tcp " + listener.boundAddress + ": accept4: " + support::osErrorText(err));
    if (!isTransientAcceptError(err)) return error;
    delay = nextAcceptDelay(delay);
    if (logsForAll || err != EMFILE) {
      logLine("http: Accept error: " + error.text() + "; retrying in " + formatDelay(delay));
    }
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
  auto tls = TlsContext::create(pair.value(), handlers.http2 || handlers.http2Parking);
  if (!tls.ok()) return tls.error();
  auto shared = std::make_shared<Shared>();
  shared->tls = std::move(tls.value());
  shared->handlers = handlers;

  auto listener = openListenSocket(addr);
  if (!listener.ok()) return listener.error();
  setInheritedConnectionOptions(listener->fd, kKeepAliveSeconds);
  shared->listener = std::move(listener.value());
  shared->servingContext = &currentContext();
  shared->placement = std::make_unique<ConnectionPlacement>(workerCount());
  if (onListening) onListening(shared->listener.port);

  for (size_t worker = 0; worker < workerCount(); ++worker) {
    spawnOn(worker, [shared, worker] {
      Error error = acceptLoop(shared, worker);
      boost::asio::post(*shared->servingContext, [shared, error] {
        if (!shared->failure) shared->failure = error;
        shared->failed.set();
      });
    });
  }
  shared->failed.wait();
  return *shared->failure;
}

}  // namespace https
