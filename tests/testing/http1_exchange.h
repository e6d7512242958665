// Runs the real HTTP/1.x connection loop over one end of a Unix socket pair
// while a client thread talks to the other end, and captures the server's
// log lines.
#pragma once

#include <functional>
#include <string>

#include "https/http/router.h"
#include "tests/testing/masking.h"
#include "tests/testing/socket_stream.h"

namespace https::testing {

struct ExchangeResult {
  std::string response;  // every byte the server sent, up to its close
  std::string log;       // what the server wrote to standard error
  int writeCalls = 0;    // stream writes the server made
};

// Captures standard error (where the logger writes) while it lives, until
// finish() gives back what was written.
class StderrCapture {
 public:
  StderrCapture();
  std::string finish();

 private:
  int saved_ = -1;
  int fd_ = -1;
};

// Serves one connection with `router`; `client` gets the client's socket and
// returns what it read.
ExchangeResult exchange(Router& router, std::function<std::string(int fd)> client);

// Sends `request` on a thread of its own, so that a server that stops reading
// never keeps the client from reading the answer, then closes its sending
// side and reads to the end.
ExchangeResult exchange(Router& router, std::string request);

// Client that sends `request` but keeps its sending side open until the
// server has closed the connection (so no hang-up is seen early).
ExchangeResult exchangeKeepingOpen(Router& router, std::string request);

}  // namespace https::testing
