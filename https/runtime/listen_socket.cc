/*
 * Turns a textual address into a listening, non-blocking TCP descriptor and supplies small helpers
 * for accepting on it. openListenSocket splits the address, settles the port and picks a socket
 * address; listenOn then makes the system calls in order and closes the descriptor if a checked
 * one fails. On success the descriptor passes to the caller, which must close it. The backlog,
 * option, error and delay helpers keep no state between calls.
 */
#include "https/runtime/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "https/runtime/socket_address.h"
#include "support/os_error.h"

namespace https {
namespace {

using support::Error;

Error listenError(std::string_view addr, std::string_view call, int err) {
  return Error(
      "listen tcp " + std::string(addr) + ": " + std::string(call) + ": " + support::osErrorText(err),
      support::ErrorCode::kOs);
}

support::Result<ListenSocket> listenOn(std::string_view addr, const sockaddr* sa, socklen_t len,
                                       bool dualStack) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return listenError(addr, "socket", errno);
  int one = 1;
  int zero = 0;
  // Must come before bind. Clearing the option lets the one IPv6 socket take IPv4 connections too,
  // whatever the system default is.
  if (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    // Saved first, because close() may overwrite errno and the message would then name the wrong
    // cause.
    int err = errno;
    ::close(fd);
    return listenError(addr, "setsockopt", err);
  }
  // Lets a restarted server bind while connections of its predecessor linger in TIME_WAIT on the
  // same port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    return listenError(addr, "setsockopt", err);
  }
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    return listenError(addr, "bind", err);
  }
  if (::listen(fd, listenBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return listenError(addr, "listen", err);
  }
  // The address is read back from the kernel because a request for port 0 gets its real port only
  // at bind.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  ListenSocket ls;
  ls.fd = fd;
  ls.family = sa->sa_family;
  ls.boundAddress = socketAddressText(reinterpret_cast<const sockaddr*>(&bound));
  ls.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return ls;
}

}  // namespace

support::Result<ListenSocket> openListenSocket(std::string_view addr) {
  // Errors quote the address as the caller gave it, so an empty one stays empty there although
  // ":https" is used.
  std::string_view shown = addr;
  std::string effective = addr.empty() ? std::string(":https") : std::string(addr);
  // The last colon separates the port, since an IPv6 host has its own: "[::1]:8443" gives "[::1]"
  // and "8443", and the brackets are dropped below.
  size_t colon = effective.rfind(':');
  if (colon == std::string::npos) {
    return Error("listen tcp " + std::string(shown) + ": address " + effective + ": missing port in address");
  }
  std::string host = effective.substr(0, colon);
  std::string service = effective.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  // The port: a number or a service name.
  long port = -1;
  if (!service.empty() && service.find_first_not_of("0123456789") == std::string::npos) {
    // More than five digits become 65536, which the range check below rejects, so std::stol never
    // meets a number it cannot hold.
    port = service.size() <= 5 ? std::stol(service) : 65536;
  } else if (!service.empty()) {
    struct servent entry;
    struct servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(service.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
      port = ntohs(static_cast<uint16_t>(found->s_port));
    } else if (service == "https") {
      port = 443;  // hosts without a services table
    }
  } else {
    // Nothing after the colon means port 0: the kernel chooses a free one.
    port = 0;
  }
  if (port < 0) return Error("listen tcp " + std::string(shown) + ": unknown port");
  if (port > 65535) return Error("listen tcp " + std::string(shown) + ": invalid port");

  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    auto dual = listenOn(shown, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (dual.ok()) return dual;
    // Tells a host without IPv6 from a real failure such as a port in use. Only when no IPv6
    // socket can be created at all is IPv4 tried instead.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      return dual;  // IPv6 works: the error is real
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(port));
    return listenOn(shown, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* results = nullptr;
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &results);
  if (rc != 0 || results == nullptr) {
    return Error("listen tcp " + std::string(shown) + ": lookup " + host + ": no such host");
  }
  // Only the first address found is used. It lies inside the list, so the list is freed after
  // listening.
  auto opened = listenOn(shown, results->ai_addr, results->ai_addrlen, false);
  ::freeaddrinfo(results);
  return opened;
}

void setInheritedConnectionOptions(int listenFd, int keepAliveSeconds) {
  int one = 1;
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(listenFd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

int listenBacklog(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 128;
  char line[64] = "";
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return 128;
  long n = 0;
  size_t i = 0;
  while (line[i] == ' ' || line[i] == '\t') ++i;
  bool digits = false;
  for (; line[i] >= '0' && line[i] <= '9'; ++i) {
    digits = true;
    // Stops growing at a million, so a long row of digits cannot overflow n yet still ends above
    // the 65535 cap.
    if (n < 1000000) n = n * 10 + (line[i] - '0');
  }
  if (!digits || n == 0) return 128;
  return n > 65535 ? 65535 : static_cast<int>(n);
}

// EMFILE is here because descriptors come free again as connections close; an error not listed
// counts as permanent.
bool isTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  // Successive delays run 5, 10, 20 and so on to 640; the next, 1280, is cut to 1000 and stays
  // there.
  milliseconds next = previous.count() == 0 ? milliseconds(5) : previous * 2;
  return next > milliseconds(1000) ? milliseconds(1000) : next;
}

std::string formatDelay(std::chrono::milliseconds delay) {
  long long ms = delay.count();
  // Only whole seconds use the short form: 1000 gives "1s", 1500 gives "1500ms", and zero gives
  // "0ms".
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace https
