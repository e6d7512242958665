// Entity-tag lists in If-Match, If-None-Match and If-Range, and the
// preconditions they decide together with the date headers.
//
// The input is up to four header values separated by NUL bytes: If-Match,
// If-None-Match, If-Range, If-Modified-Since; the first byte picks the
// method. The route sends no entity tag, so whatever the tags say:
// - a non-empty If-Match without "*" fails the request (412);
// - with If-Match absent, a non-empty If-None-Match without "*" lets the
//   request through, whatever If-Modified-Since says;
// - an If-Match whose first element is "*" never fails the request;
// - an If-Range that begins with a well-formed strong or weak tag always
//   drops the range for GET, and If-Range has no say for other methods;
// - evaluation does not depend on anything but these headers: it gives the
//   same outcome twice.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "https/files/conditional_request.h"

namespace {

using https::Condition;
using https::PreconditionOutcome;

constexpr std::string_view kMethods[] = {"GET", "HEAD", "PUT", "POST"};

std::string_view trimTagSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

// True when `s` (trimmed) starts with W/"..." or "..." of valid tag bytes.
bool startsWithTag(std::string_view s) {
  s = trimTagSpace(s);
  if (s.starts_with("W/")) s.remove_prefix(2);
  if (s.size() < 2 || s[0] != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return true;
    if (!isTagByte(static_cast<unsigned char>(s[i]))) return false;
  }
  return false;
}

bool firstElementIsStar(std::string_view list) {
  for (char c : list) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') continue;
    return c == '*';
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  https::Request r;
  r.method = kMethods[data[0] % 4];
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::vector<std::string_view> values;
  while (values.size() < 4) {
    const size_t nul = rest.find('\0');
    values.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  values.resize(4);
  const std::string_view ifMatch = values[0], ifNoneMatch = values[1], ifRange = values[2];
  if (!ifMatch.empty()) r.header.set("If-Match", std::string(ifMatch));
  if (!ifNoneMatch.empty()) r.header.set("If-None-Match", std::string(ifNoneMatch));
  if (!ifRange.empty()) r.header.set("If-Range", std::string(ifRange));
  if (!values[3].empty()) r.header.set("If-Modified-Since", std::string(values[3]));

  const timespec modified{784111777, 500000000};  // Sun, 06 Nov 1994 08:49:37.5 GMT
  const PreconditionOutcome outcome = https::evaluatePreconditions(r, modified);
  FUZZ_CHECK(https::evaluatePreconditions(r, modified) == outcome);

  const bool matchHasStar = ifMatch.find('*') != std::string_view::npos;
  const bool noneMatchHasStar = ifNoneMatch.find('*') != std::string_view::npos;
  if (!ifMatch.empty() && !matchHasStar) FUZZ_CHECK(outcome == PreconditionOutcome::PreconditionFailed);
  if (ifMatch.empty() && !ifNoneMatch.empty() && !noneMatchHasStar) {
    FUZZ_CHECK(outcome == PreconditionOutcome::Proceed);
  }
  if (firstElementIsStar(ifMatch))
    FUZZ_CHECK(outcome != PreconditionOutcome::PreconditionFailed || !ifNoneMatch.empty());

  const Condition range = https::checkIfRange(r, modified);
  if (r.method != "GET" || ifRange.empty()) {
    FUZZ_CHECK(range == Condition::None);
  } else if (startsWithTag(ifRange)) {
    FUZZ_CHECK(range == Condition::False);
  }
  return 0;
}
