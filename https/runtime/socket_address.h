// Socket addresses as text: "host:port", IPv6 hosts in square brackets and
// IPv4 peers of a dual-stack socket in their IPv4 form.
#pragma once

#include <sys/socket.h>

#include <string>

namespace https {

std::string socketAddressText(const sockaddr* address);

// The local address of a connected socket, "unknown" when it cannot be read.
std::string localAddressText(int fd);

}  // namespace https
