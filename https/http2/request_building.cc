/*
 * Checks the pseudo-header fields, takes over the header fields, rewrites some of them and derives
 * the target and body length. The result is a refusal (false), a fixed answer in facts, or a
 * request for the router. Refusals are decided before fixed answers, so a bad path is refused even
 * when the header list was truncated. After a refusal the request may be partly filled and the
 * fields already gone from headers.
 */
#include "https/http2/request_building.h"

#include "https/http/field_syntax.h"
#include "https/http/header_recycling.h"
#include "https/http/request_target.h"
#include "support/quote.h"

namespace https::http2 {
namespace {

constexpr std::string_view kConnectionSpecific[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                    "Transfer-Encoding", "Upgrade"};

// A "Content-Length" value as a request declares it: decimal digits that fit
// 63 bits; anything else counts as 0.
int64_t declaredLength(std::string_view v) {
  // Nineteen digits are at most 9999999999999999999, which fits uint64_t, so the loop cannot
  // overflow; the last line turns values above INT64_MAX into 0.
  if (v.empty() || v.size() > 19) return 0;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(n);
}

}  // namespace

bool buildRequest(DecodedHeaders& headers, bool bodyOpen, const ConnectionInfo& info, Request& request,
                  RequestFacts& facts) {
  const bool isConnect = headers.method == "CONNECT";
  if (isConnect) {
    if (!headers.path.empty() || !headers.scheme.empty() || headers.authority.empty()) return false;
  } else if (headers.method.empty() || headers.path.empty() ||
             (headers.scheme != "https" && headers.scheme != "http")) {
    return false;
  }
  if (headers.method == "HEAD" && bodyOpen) return false;

  request.method = headers.method;
  request.proto = "HTTP/2.0";
  request.protoMajor = 2;
  request.protoMinor = 0;
  request.remoteAddr = info.remoteAddr;
  request.tls = headers.scheme == "https" ? &info.tls : nullptr;
  recycleFields(request.header);
  // The swap moves the fields without copying them; headers is left with what the request's header
  // held.
  std::swap(request.header, headers.fields);
  Header::Map& fields = request.header.fields();

  request.host = headers.authority;
  if (request.host.empty()) request.host = request.header.value("Host");

  if (auto expect = fields.find(std::string_view("Expect")); expect != fields.end()) {
    // Any other value, or a repeated field, stays in the header and sets nothing.
    if (expect->second.size() == 1 && expect->second.front() == "100-continue") {
      facts.needsContinue = true;
      fields.erase(expect);
    }
  }
  // Values "a=1" and "b=2" become the single value "a=1; b=2". They are joined before resize(1)
  // drops all but the first.
  if (auto cookies = fields.find(std::string_view("Cookie"));
      cookies != fields.end() && cookies->second.size() > 1) {
    std::string joined;
    for (const std::string& c : cookies->second) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    cookies->second.resize(1);
    cookies->second.front() = std::move(joined);
  }
  // Trailers are checked when they come, not collected: nothing reads them.
  if (auto trailer = fields.find(std::string_view("Trailer")); trailer != fields.end()) fields.erase(trailer);

  if (isConnect) {
    request.rawTarget = headers.authority;
    request.url = Url();
    request.url.host = headers.authority;
  } else {
    request.rawTarget = headers.path;
    if (!parseRequestTarget(request.method, request.rawTarget, request.url)) return false;
  }

  auto length = fields.find(std::string_view("Content-Length"));
  if (length != fields.end()) {
    // Lengths that disagree leave the body's end open to two readings.
    for (const std::string& v : length->second) {
      // Compared as text: "5" twice passes, "5" and "05" are refused.
      if (v != length->second.front()) return false;
    }
  }
  // -1 means that no length was declared, while an unusable value such as "abc" gives 0.
  request.contentLength =
      length == fields.end() || length->second.empty() ? -1 : declaredLength(length->second.front());
  request.chunked = false;

  if (headers.truncated) {
    facts.answer = FixedAnswer::headerListTooLarge;
    return true;
  }
  // The first name found in table order is the one reported.
  for (std::string_view name : kConnectionSpecific) {
    if (fields.find(name) == fields.end()) continue;
    facts.answer = FixedAnswer::badRequest;
    facts.badRequestText = "request header ";
    support::appendQuoted(facts.badRequestText, name);
    facts.badRequestText += " is not valid in HTTP/2";
    return true;
  }
  if (auto te = fields.find(std::string_view("Te")); te != fields.end()) {
    const auto& v = te->second;
    // Repeating "trailers" as a second value also gets the 400.
    if (v.size() != 1 || v.front() != "trailers") {
      facts.answer = FixedAnswer::badRequest;
      facts.badRequestText = "request header \"TE\" may only be \"trailers\" in HTTP/2";
    }
  }
  return true;
}

}  // namespace https::http2
