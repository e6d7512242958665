// Turning a decoded request header block into the Request a handler sees,
// with the refusals of malformed requests and the requests that get a fixed
// answer instead of the router.
#pragma once

#include <string>

#include "https/http/request.h"
#include "https/http2/header_block.h"
#include "https/runtime/connection_info.h"

namespace https::http2 {

// Requests the server answers itself.
enum class FixedAnswer {
  none,
  headerListTooLarge,  // 431
  badRequest,          // 400 with `badRequestText`
};

struct RequestFacts {
  bool needsContinue = false;  // "Expect: 100-continue" was sent
  FixedAnswer answer = FixedAnswer::none;
  std::string badRequestText;
};

// Fills `request` from `headers` (whose fields are moved into it). Returns
// false when the request is refused with RST_STREAM PROTOCOL_ERROR: missing
// or bad pseudo-header fields, HEAD with a body, a ":path" that does not
// parse, "content-length" fields with different values. `bodyOpen` says
// whether the HEADERS left the stream open.
bool buildRequest(DecodedHeaders& headers, bool bodyOpen, const ConnectionInfo& info, Request& request,
                  RequestFacts& facts);

}  // namespace https::http2
