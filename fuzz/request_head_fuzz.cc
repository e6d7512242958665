// The HTTP/1.x request head parser.
//
// Invariants:
// - an accepted head has a token method, a target without blanks, a version
//   "HTTP/d.d" of major 1 (or the HTTP/2 preface line), framing facts that
//   agree with each other (chunked exactly when the length is -1), field
//   names in canonical token form, and no Host or Transfer-Encoding field
//   left in the map; a Content-Length field left there says the length;
// - parsing reuses the Request of the previous head: the result after
//   another head was parsed into the same Request is the result of a fresh
//   one, verdict included.
#include <string>

#include "fuzz_check.h"
#include "https/http/field_syntax.h"
#include "https/http/header.h"
#include "https/http/response_rules.h"
#include "https/http1/request_head.h"

namespace {

using https::Request;
using https::http1::HeadVerdict;
using https::http1::RequestHeadFacts;

constexpr std::string_view kEarlierHead =
    "POST http://example.com:8443/a%20b/../c?x=1 HTTP/1.1\r\n"
    "Host: example.com\r\nContent-Length: 12\r\nConnection: close\r\nExpect: 100-continue\r\n"
    "X-One: 1\r\nX-One: 2\r\nAccept: */*\r\nCookie: a=b\r\n\r\n";

std::string describe(const HeadVerdict& v, const Request& r, const RequestHeadFacts& f) {
  std::string out = v.ok ? "ok" : "refused: " + std::string(v.reason);
  if (!v.ok) return out;
  out += "\n" + r.method + " " + r.rawTarget + " " + r.proto + " " + std::to_string(r.protoMajor) + "." +
         std::to_string(r.protoMinor);
  out += "\nurl " + r.url.scheme + "|" + r.url.host + "|" + r.url.path + "|" + r.url.rawPath + "|" +
         r.url.rawQuery + "|" + (r.url.forceQuery ? "?" : "");
  out += "\nhost " + r.host + " length " + std::to_string(r.contentLength) + (r.chunked ? " chunked" : "");
  out += "\nfacts " + std::to_string(f.contentLength) + (f.chunked ? " chunked" : "") +
         (f.expectsContinue ? " continue" : "") + (f.unsupportedExpect ? " badexpect" : "") +
         (f.wantsClose ? " close" : "") + (f.wantsKeepAlive ? " keepalive" : "");
  for (const auto& [name, values] : r.header.fields()) {
    for (const std::string& value : values) out += "\n" + name + ": " + value;
  }
  return out;
}

void checkAccepted(std::string_view head, const Request& r, const RequestHeadFacts& f) {
  const std::string_view line = head.substr(0, head.find('\n'));
  FUZZ_CHECK(
      https::http1::plausibleRequestLine(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line));
  FUZZ_CHECK(https::isTokenText(r.method));
  FUZZ_CHECK(r.rawTarget.find(' ') == std::string::npos);
  FUZZ_CHECK(r.proto.size() == 8 && r.proto.starts_with("HTTP/"));
  FUZZ_CHECK(r.protoMajor == 1 || (r.method == "PRI" && r.rawTarget == "*" && r.proto == "HTTP/2.0"));
  FUZZ_CHECK(f.chunked == (f.contentLength == -1));
  FUZZ_CHECK(f.contentLength >= -1);
  FUZZ_CHECK(r.contentLength == f.contentLength && r.chunked == f.chunked);
  FUZZ_CHECK(!(f.chunked && r.protoMajor == 1 && r.protoMinor == 0));
  FUZZ_CHECK(!(f.expectsContinue && f.unsupportedExpect));
  const auto& fields = r.header.fields();
  FUZZ_CHECK(fields.find(std::string_view("Host")) == fields.end());
  FUZZ_CHECK(fields.find(std::string_view("Transfer-Encoding")) == fields.end());
  for (const auto& [name, values] : fields) {
    FUZZ_CHECK_MSG(https::isTokenText(name) && https::CanonicalFieldName(name).view() == name, name);
    FUZZ_CHECK(!values.empty());
  }
  if (auto cl = fields.find(std::string_view("Content-Length")); cl != fields.end()) {
    FUZZ_CHECK(!f.chunked && cl->second.size() == 1);
    uint64_t n = 0;
    for (char c : cl->second[0]) {
      if (c == ' ' || c == '\t') continue;
      FUZZ_CHECK(c >= '0' && c <= '9');
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    FUZZ_CHECK(n == static_cast<uint64_t>(f.contentLength));
  } else {
    FUZZ_CHECK(f.contentLength <= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head = fuzz::asText(data, size);

  Request fresh;
  RequestHeadFacts freshFacts;
  const HeadVerdict verdict = https::http1::parseRequestHead(head, fresh, freshFacts);
  if (verdict.ok) checkAccepted(head, fresh, freshFacts);

  Request reused;
  RequestHeadFacts reusedFacts;
  https::http1::parseRequestHead(kEarlierHead, reused, reusedFacts);
  const HeadVerdict again = https::http1::parseRequestHead(head, reused, reusedFacts);
  const std::string a = describe(verdict, fresh, freshFacts);
  const std::string b = describe(again, reused, reusedFacts);
  FUZZ_CHECK_MSG(a == b, a + "\n  after reuse:\n" + b);
  return 0;
}
