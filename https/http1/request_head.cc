/*
 * Reads one HTTP/1.x request head into a reusable Request and a set of facts on framing and
 * connection handling. plausibleRequestLine() looks at the first line alone, while
 * parseRequestHead() works in passes: request line, fields, body framing, checks, then connection
 * wishes. The first failure ends the parse, so the order of the passes decides which answer a head
 * with several faults gets. Errors of syntax and framing give the plain verdict, the later checks
 * one with a reason.
 */
#include "https/http1/request_head.h"

#include "https/http/field_syntax.h"
#include "https/http/request_target.h"
#include "support/ascii.h"
#include "https/runtime/cooperative_yield.h"

namespace https::http1 {
namespace {

constexpr HeadVerdict kPlainBadRequest{false, {}};

std::string_view trimBlanks(std::string_view s) { return support::trim(s, support::kBlanks); }

// "HTTP/X.Y" with one digit each.
bool parseVersion(std::string_view text, int& major, int& minor) {
  if (text == "HTTP/1.1") {
    major = 1;
    minor = 1;
    return true;
  }
  if (text == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  // Other versions parse too: HTTP/2.0 yields 2 and 0 and is judged later by its major number. The
  // length test comes first because the fixed indexes rely on it.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// Splits off the next line of `rest` (without its LF and an optional CR).
std::string_view nextLine(std::string_view& rest) {
  // Without an LF the whole remainder is the line and `rest` becomes empty, which the field loop
  // refuses.
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool plausibleRequestLine(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  if (line.find(' ', first + 1) == std::string_view::npos) return false;
  return isTokenText(line.substr(0, first));
}

HeadVerdict parseRequestHead(std::string_view head, Request& request, RequestHeadFacts& facts) {
  facts = RequestHeadFacts();
  request.header.clear();  // its slots are refilled below
  request.host.clear();

  std::string_view rest = head;
  std::string_view line = nextLine(rest);
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return kPlainBadRequest;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return kPlainBadRequest;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  // Takes everything after the second space: GET /a b HTTP/1.1 gives the version "b HTTP/1.1",
  // which parseVersion() refuses.
  std::string_view proto = line.substr(second + 1);
  if (!isTokenText(method)) return kPlainBadRequest;
  int major = 0;
  int minor = 0;
  if (!parseVersion(proto, major, minor)) return kPlainBadRequest;
  request.method.assign(method);
  request.rawTarget.assign(target);
  request.proto.assign(proto);
  request.protoMajor = major;
  request.protoMinor = minor;
  if (!parseRequestTarget(method, target, request.url)) return kPlainBadRequest;

  // Header fields, up to the empty line. A head of 1 MiB may hold a great
  // many of them.
  Header::Map& fields = request.header.fields();
  YieldBudget budget;
  for (;;) {
    budget.spend();
    if (rest.empty()) return kPlainBadRequest;  // no empty line
    line = nextLine(rest);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return kPlainBadRequest;  // folded lines are refused
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return kPlainBadRequest;
    // Split at the first colon, so "Host: a:8080" keeps its port; only the value is trimmed.
    fields.add(CanonicalFieldName(line.substr(0, colon)).view(), trimBlanks(line.substr(colon + 1)));
  }

  // Framing: chunked (HTTP/1.1 and later only) or a Content-Length.
  if (auto te = fields.find(std::string_view("Transfer-Encoding")); te != fields.end()) {
    // A single field with exactly this value counts; "gzip, chunked" or a repeated field does not.
    // Must be read before the erase, which invalidates `te`.
    const bool chunked = te->second.size() == 1 && support::equalFoldAscii(te->second[0], "chunked");
    fields.erase(te);
    if (request.protoAtLeast(1, 1)) {
      if (!chunked) return kPlainBadRequest;
      facts.chunked = true;
      if (auto cl = fields.find(std::string_view("Content-Length")); cl != fields.end()) {
        facts.untrustedFraming = true;
        fields.erase(cl);
      }
    } else {
      // HTTP/1.0 has no transfer codings; such a head is read by its length.
      facts.untrustedFraming = true;
    }
  }
  if (facts.chunked) {
    facts.contentLength = -1;
  } else if (auto cl = fields.find(std::string_view("Content-Length")); cl != fields.end()) {
    std::vector<std::string>& values = cl->second;
    std::string_view firstValue = values.empty() ? std::string_view() : trimBlanks(values[0]);
    // Repeated lengths pass only when their text agrees: 5 and 5 become one value below, 5 and 05
    // are refused.
    for (size_t i = 1; i < values.size(); ++i) {
      if (trimBlanks(values[i]) != firstValue) return kPlainBadRequest;
    }
    if (firstValue.empty()) return kPlainBadRequest;
    uint64_t n = 0;
    for (char c : firstValue) {
      if (c < '0' || c > '9') return kPlainBadRequest;
      const auto digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so that n stays within int64_t: after 922337203685477580 a 7
      // still fits, as the bound is that same number, while an 8 lowers the bound to
      // 922337203685477579 and is refused.
      if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return kPlainBadRequest;
      n = n * 10 + digit;
    }
    facts.contentLength = static_cast<int64_t>(n);
    values.resize(1);
  }

  // Checks, in this order.
  const bool priLine = method == "PRI" && target == "*" && proto == "HTTP/2.0";
  // The opening line of HTTP/2, PRI * HTTP/2.0, is exempt here and from the need for a Host field.
  if (major != 1 && !priLine) return {false, "unsupported protocol version"};
  auto hosts = fields.find(std::string_view("Host"));
  const bool haveHost = hosts != fields.end() && !hosts->second.empty();
  if (request.protoAtLeast(1, 1) && !haveHost && !priLine) return {false, "missing required Host header"};
  if (haveHost && hosts->second.size() > 1) return {false, "too many Host headers"};
  if (haveHost && !validHostValue(hosts->second[0])) return {false, "malformed Host header"};
  for (const auto& [name, values] : fields) {
    budget.spend();
    if (!isTokenText(name)) return {false, "invalid header name"};
  }
  // A second pass, so a bad name anywhere is reported ahead of a bad value in an earlier field.
  for (const auto& [name, values] : fields) {
    for (const std::string& v : values) {
      budget.spend();
      if (!validFieldValue(v)) return {false, "invalid header value"};
    }
  }

  // Takes the string without copying it; the field is then erased, leaving the host in
  // request.host alone.
  if (haveHost) request.host.swap(hosts->second[0]);
  if (hosts != fields.end()) fields.erase(hosts);

  // Names here are canonical already: looked up without conversion.
  const auto connection = fields.find(std::string_view("Connection"));
  const std::vector<std::string>* connectionValues =
      connection == fields.end() ? nullptr : &connection->second;
  facts.wantsClose = anyHasToken(connectionValues, "close");
  facts.wantsKeepAlive = anyHasToken(connectionValues, "keep-alive");
  const auto expectField = fields.find(std::string_view("Expect"));
  const std::string_view expect = expectField == fields.end() || expectField->second.empty()
                                      ? std::string_view()
                                      : std::string_view(expectField->second.front());
  // 100-continue wins over anything else in the value; an absent or empty field sets neither fact.
  if (hasToken(expect, "100-continue")) {
    facts.expectsContinue = true;
  } else if (!expect.empty()) {
    facts.unsupportedExpect = true;
  }
  // Reached only by accepted heads: after a rejection these two still hold what the reused Request
  // had before.
  request.contentLength = facts.contentLength;
  request.chunked = facts.chunked;
  return {};
}

}  // namespace https::http1
