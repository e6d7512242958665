// Both ends of TLS tests and benchmarks at library level: a TLS server on an
// ephemeral port on a thread of its own, a handler that answers requests with
// a fixed body, and the client's TCP connection and handshake.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "https/tls/listener.h"

namespace https::testing {

// Serves TLS on `addr` (":0" for an ephemeral port on all addresses) with the
// certificate and key files on a detached thread; returns the bound port once
// it listens, or 0 when serving could not start.
uint16_t serveTlsInBackground(const std::string& addr, const std::string& certFile,
                              const std::string& keyFile, const ConnectionHandlers& handlers);

// Answers every request head (up to an empty line) read from `stream` with
// "200 OK", a Content-Length and `body`, until the stream ends or fails.
void answerRequestHeads(Stream& stream, std::string_view body);

// A TCP connection to 127.0.0.1:`port` with Nagle's delay off; -1 when it
// fails. With `localPort`, stores the client's own port there.
int connectLoopback(uint16_t port, uint16_t* localPort = nullptr);

// A client context for TLS 1.2 at most, offering only "h2" by ALPN when
// `h2`; made once per kind and kept.
SSL_CTX* clientContext(bool h2 = false);

// A client handshake on the connected socket `fd`, resuming `session` if
// given; nullptr when it fails (the socket stays open).
SSL* clientHandshake(SSL_CTX* ctx, int fd, SSL_SESSION* session = nullptr);

}  // namespace https::testing
