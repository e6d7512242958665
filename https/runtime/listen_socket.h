// Opening the listening TCP socket of the server and the details of
// accepting on it: the backlog, the error texts and the back-off delays.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.h"

namespace https {

struct ListenSocket {
  int fd = -1;
  int family = 0;            // AF_INET6 (dual stack where offered) or AF_INET
  std::string boundAddress;  // e.g. "[::]:8443", used in accept errors
  uint16_t port = 0;
};

// Opens, binds and listens on `addr` ("host:port", ":port", "" for
// ":https"). Errors read "listen tcp <addr>: <call>: <system text>".
support::Result<ListenSocket> openListenSocket(std::string_view addr);

// Sets on the listening socket what every accepted connection inherits from
// it: keep-alive probes after `keepAliveSeconds` idle and every as many
// seconds, and no Nagle delay (every write carries whole records).
void setInheritedConnectionOptions(int listenFd, int keepAliveSeconds);

// The first number of the first line of `path`; 128 when the file cannot
// be read or holds 0; at most 65535.
int listenBacklog(const char* path = "/proc/sys/net/core/somaxconn");

// Whether an accept error (an errno value) is worth retrying after a delay.
bool isTransientAcceptError(int err);

// The next back-off delay after `previous` (zero after a success): 5ms,
// doubling, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// The short duration form used in log lines: "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

}  // namespace https
