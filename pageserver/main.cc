// pageserver: renders templates/main.html for "/" and serves resource/ under
// "/resource/" over HTTPS on port 8443. Start-up runs in a fixed order; an
// unloadable template ends the program abnormally (status 2), a listener
// failure with one log line (status 1).
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "https/files/file_server.h"
#include "https/http1/connection.h"
#include "https/http2/connection.h"
#include "https/tls/listener.h"
#include "https/runtime/logger.h"
#include "https/runtime/task_socket.h"
#include "https/http/router.h"
#include "pageserver/server.h"
#include "support/abnormal_exit.h"
#include "template/html/template_set.h"

namespace {

// Every connection holds a descriptor: allow as many as the system lets
// this process have.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  // Standard error may be a pipe whose reader has gone; a log line written
  // there must fail and be dropped, not end the server. (Sockets are written
  // with MSG_NOSIGNAL already.)
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  auto parsed = tmpl::HtmlTemplateSet::fromFiles({"templates/main.html"});
  if (!parsed.ok()) support::abnormalExit(parsed.error());

  auto page = std::make_shared<pageserver::server>();
  page->template_ = std::move(parsed.value());

  https::Router& routes = https::defaultRouter();
  routes.handle("/", [page](https::ResponseWriter& w, https::Request& r) { page->handleRoot(w, r); });
  https::FileCacheLimits fileCache;
  fileCache.receivedCount = &https::bytesReceivedCountOnThisThread;
  routes.handle("/resource/", https::fileServer(".", fileCache));

  https::ConnectionHandlers handlers;
  handlers.http1Parking = [&routes](https::Stream& stream, const https::ConnectionInfo& info,
                                    std::function<void()> finished) {
    https::http1::serveHttp1Parking(stream, info, routes, std::move(finished));
  };
  handlers.http2Parking = [&routes](https::Stream& stream, const https::ConnectionInfo& info,
                                    std::function<void()> finished) {
    https::http2::serveHttp2Parking(stream, info, routes, std::move(finished));
  };
  support::Error error = https::serveTls(":8443", "certs/localhost.cert", "certs/localhost.key", handlers);
  https::logLine(error.text());
  std::_Exit(1);
}
