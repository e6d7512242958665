// Parsing of an HTTP/1.x request head (request line and header fields) into
// a Request, with the checks the server makes before any handler runs.
#pragma once

#include <cstdint>
#include <string_view>

#include "https/http/request.h"

namespace https::http1 {

// What the head says about framing and connection handling.
struct RequestHeadFacts {
  int64_t contentLength = 0;  // 0 without a body, -1 when chunked
  bool chunked = false;
  bool expectsContinue = false;    // "Expect" holds "100-continue"
  bool unsupportedExpect = false;  // "Expect" holds anything else
  bool wantsClose = false;         // "Connection" holds "close"
  bool wantsKeepAlive = false;     // "Connection" holds "keep-alive"
  // Both a transfer coding and a Content-Length, or a transfer coding before
  // HTTP/1.1: the end of the body is uncertain, so the connection serves no
  // further request after the answer.
  bool untrustedFraming = false;
};

struct HeadVerdict {
  bool ok = true;
  // For a rejected head: the reason after "400 Bad Request: ", or empty for
  // the plain "400 Bad Request".
  std::string_view reason;
};

// The request line alone (without its line end); checked as soon as it has
// arrived so that garbage is answered without waiting for a whole head.
bool plausibleRequestLine(std::string_view line);

// Parses `head` (request line, fields, and the empty line, with CR LF or LF
// line ends) into `request` (its strings and header slots are reused).
HeadVerdict parseRequestHead(std::string_view head, Request& request, RequestHeadFacts& facts);

}  // namespace https::http1
