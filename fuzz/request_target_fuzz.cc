// The request target parser and the lexical path cleaning.
//
// The first byte picks the method (GET, CONNECT, OPTIONS); the rest is the
// target. Invariants:
// - an accepted target keeps its query as sent (the text after the first
//   "?"), and its path decodes from what was sent: the raw path when one is
//   kept, else the path re-escaped, decodes to the path;
// - escaping any path and decoding it again gives the path back;
// - cleanPath gives a canonical path (isCanonicalPath), cleaning is
//   idempotent, and isCanonicalPath(p) holds exactly when cleaning p
//   changes nothing; a cleaned path never holds a "." or ".." element nor
//   "//", and keeps a trailing "/" exactly when the input had one (or is "/").
#include <string>

#include "fuzz_check.h"
#include "https/http/clean_path.h"
#include "https/http/request.h"
#include "https/http/request_target.h"

namespace {

constexpr std::string_view kMethods[] = {"GET", "CONNECT", "OPTIONS"};

bool hasDotElement(std::string_view p) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(i, end - i);
    if (element == "." || element == "..") return true;
    i = end + 1;
  }
  return false;
}

void checkCleaning(std::string_view p) {
  const std::string cleaned = https::cleanPath(p);
  FUZZ_CHECK_MSG(https::isCanonicalPath(cleaned), cleaned);
  FUZZ_CHECK_MSG(https::cleanPath(cleaned) == cleaned, cleaned);
  FUZZ_CHECK(https::isCanonicalPath(p) == (cleaned == p));
  FUZZ_CHECK(cleaned.starts_with('/'));
  FUZZ_CHECK_MSG(cleaned.find("//") == std::string::npos, cleaned);
  FUZZ_CHECK_MSG(!hasDotElement(cleaned.substr(1)), cleaned);
  const bool trailing = !p.empty() && p.back() == '/';
  FUZZ_CHECK(cleaned == "/" || cleaned.ends_with('/') == trailing);

  const std::string lexical = https::cleanLexically(p);
  FUZZ_CHECK_MSG(https::cleanLexically(lexical) == lexical, lexical);
  FUZZ_CHECK(lexical == "/" || !lexical.ends_with('/'));
  if (!p.empty() && p[0] == '/') FUZZ_CHECK_MSG(!hasDotElement(lexical.substr(1)), lexical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view method = kMethods[data[0] % 3];
  const std::string_view target = fuzz::asText(data + 1, size - 1);

  checkCleaning(target);

  std::string escaped;
  https::appendEscapedPath(escaped, target);
  std::string decoded;
  FUZZ_CHECK(https::percentDecodePath(escaped, decoded).ok());
  FUZZ_CHECK(decoded == target);

  https::Url url;
  url.rawQuery = "left over";
  if (!https::parseRequestTarget(method, target, url).ok()) return 0;
  checkCleaning(url.path);
  if (target == "*") {
    FUZZ_CHECK(url.path == "*");
    return 0;
  }
  if (method != "CONNECT" || target[0] == '/') {
    const size_t question = target.find('?');
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    FUZZ_CHECK(url.rawQuery == query);
    FUZZ_CHECK(url.forceQuery == (question != std::string_view::npos && query.empty()));
  } else {
    FUZZ_CHECK(url.rawQuery.empty());
  }
  std::string sent = url.rawPath;
  if (sent.empty()) https::appendEscapedPath(sent, url.path);
  FUZZ_CHECK(https::percentDecodePath(sent, decoded).ok());
  FUZZ_CHECK_MSG(decoded == url.path, url.path);
  return 0;
}
