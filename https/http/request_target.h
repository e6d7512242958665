// The request target of a request line, parsed as a URI reference: origin
// form ("/p?q"), absolute form ("https://host/p?q"), authority form (CONNECT
// "host:port") and "*".
#pragma once

#include <string>
#include <string_view>

#include "https/http/request.h"
#include "support/result.h"

namespace https {

// Fills `url` from `target` (reusing its buffers). The path is
// percent-decoded; the query is kept as sent. Fails on control characters,
// bad percent escapes, a malformed host or a target that is none of the
// four forms.
support::Status parseRequestTarget(std::string_view method, std::string_view target, Url& url);

// Decodes %XX escapes of a path ("+" stays "+"); fails on a bad escape.
support::Status percentDecodePath(std::string_view in, std::string& out);

// Appends `path` with every byte other than letters, digits and
// "-_.~$&+,/:;=@" written as "%" and two upper-case hex digits.
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace https
