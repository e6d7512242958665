// The HTTPS listener: loads the certificate pair, opens the TCP socket,
// accepts connections, runs the TLS handshake on each connection's own task
// and hands the connection to the handler of the negotiated protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "https/runtime/connection_info.h"
#include "https/runtime/stream.h"
#include "support/result.h"

namespace https {

// One handler per application protocol. A handler runs on the connection's
// own task; when it returns, the listener closes the connection (sending
// close_notify if still open). Any task the handler spawns that uses the
// Stream must have ended before the handler returns.
struct ConnectionHandlers {
  std::function<void(Stream&, const ConnectionInfo&)> http1;
  // Used instead of http1 when set: a handler that may return before the
  // connection is finished (an idle connection holds no task), and then
  // calls `finished` from the task that finishes it, with no other task of
  // the connection left; the listener closes the connection then.
  std::function<void(Stream&, const ConnectionInfo&, std::function<void()> finished)> http1Parking;
  // Used for connections that negotiated "h2"; "h2" is announced only when
  // this or http2Parking is set.
  std::function<void(Stream&, const ConnectionInfo&)> http2;
  // Used instead of http2 when set, as http1Parking is instead of http1.
  std::function<void(Stream&, const ConnectionInfo&, std::function<void()> finished)> http2Parking;
};

// Listens on `addr` ("host:port", ":port" for all local addresses, "" for
// ":https") and serves TLS connections until an error ends serving; returns
// only that error (certificate loading errors come before the port opens).
// Blocks the caller; may be called from a plain thread or from a task.
// `onListening`, when given, is called with the bound port once the socket
// listens (":0" asks the system for a free port).
support::Error serveTls(std::string_view addr, std::string_view certFile, std::string_view keyFile,
                        const ConnectionHandlers& handlers,
                        const std::function<void(uint16_t port)>& onListening = {});

}  // namespace https
