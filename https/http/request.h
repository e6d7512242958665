// The request as the connection layer hands it to a handler, for HTTP/1.x and HTTP/2 alike.
#pragma once

#include <cstdint>
#include <string>

#include "https/http/header.h"
#include "https/runtime/connection_info.h"
#include "support/result.h"

namespace https {

// The request target parsed as a URI reference.
struct Url {
  std::string scheme;       // absolute form only, e.g. "https"
  std::string host;         // absolute form only, e.g. "localhost:8443"
  std::string path;         // percent-decoded path
  std::string rawPath;      // the path as sent, when its decoding is not unique; else empty
  std::string rawQuery;     // the query as sent, without "?" and undecoded
  bool forceQuery = false;  // target ended in "?" with an empty query
};

// A request body. read() suspends the calling task; it returns 0 at the end
// of the body. close() ends the body early (unread rest is the connection's).
class Body {
 public:
  virtual ~Body() = default;
  virtual support::Result<size_t> read(char* buf, size_t len) = 0;
  virtual void close() = 0;
};

// Set when the client has gone away or the request has ended; a handler may
// poll it to stop early.
struct CancelSignal {
  bool cancelled = false;
};

struct Request {
  std::string method;
  std::string rawTarget;  // exactly as sent (HTTP/1.x request target, HTTP/2 ":path")
  Url url;
  std::string proto;  // "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;               // canonical names; "Host" is not in here
  std::string host;            // "Host" field or HTTP/2 ":authority"
  Body* body = nullptr;        // never null while a handler runs; may be empty
  int64_t contentLength = -1;  // -1 when unknown
  bool chunked = false;        // body sent with chunked transfer coding
  std::string remoteAddr;      // "host:port"
  const TlsState* tls = nullptr;
  const CancelSignal* cancel = nullptr;

  bool protoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

}  // namespace https
