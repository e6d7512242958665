#include "https/files/conditional_request.h"

#include "https/http/http_date.h"
#include "support/ascii.h"

namespace https {
namespace {

// Responses of the file route carry no entity tag.
constexpr std::string_view kResponseEntityTag = "";

// Excludes control bytes, the space, the double quote (0x22), which ends the tag, and DEL (0x7F).
bool isTagByte(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

// Scans one entity tag ("W/" optional, then a quoted opaque part) at the
// start of `s`. Gives the tag and the text after it; an empty tag when `s`
// does not start with one.
std::string_view scanEntityTag(std::string_view s, std::string_view& rest) {
  s = support::trim(s, support::kLineSpace);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // The prefix test guarantees that start is at most the size, so the subtraction cannot wrap. Two
  // bytes are the least a quoted part needs.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      // Set only on success, so callers must test the returned tag before they use the rest. The
      // tag keeps its "W/" and both quotes.
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!isTagByte(c)) return {};
  }
  return {};
}

// Identical text is not enough: a tag starting with "W/" fails on the first character, even
// against itself.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks an entity tag list: true when it reaches "*" or a tag that `matches`
// the response's tag, false at its end or at an element that is no tag.
bool listNamesResponse(std::string_view list, bool (*matches)(std::string_view, std::string_view)) {
  for (;;) {
    list = support::trim(list, support::kLineSpace);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    const std::string_view tag = scanEntityTag(list, rest);
    if (tag.empty()) return false;
    if (matches(tag, kResponseEntityTag)) return true;
    list = rest;
  }
}

Condition checkIfMatch(const Request& r) {
  std::string_view list = r.header.value("If-Match");
  if (list.empty()) return Condition::None;
  return listNamesResponse(list, strongMatch) ? Condition::True : Condition::False;
}

Condition checkIfNoneMatch(const Request& r) {
  std::string_view list = r.header.value("If-None-Match");
  if (list.empty()) return Condition::None;
  return listNamesResponse(list, weakMatch) ? Condition::False : Condition::True;
}

// m earlier than `date` plus one second: the header date has whole seconds,
// the file time keeps its fraction.
bool notLaterThanSecond(const timespec& m, time_t date) { return m.tv_sec <= date; }

Condition checkIfUnmodifiedSince(const Request& r, const timespec& modified) {
  const std::string_view value = r.header.value("If-Unmodified-Since");
  if (value.empty() || isUnsetTime(modified)) return Condition::None;
  const auto date = parseHttpDate(value);
  if (!date) return Condition::None;
  // A file changed at 100.7 s still passes for the date 100, since only the whole seconds are
  // compared.
  return notLaterThanSecond(modified, *date) ? Condition::True : Condition::False;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

bool mayBeConditional(const Request& r) {
  // One pass over the names instead of a lookup per field; names are
  // canonical, but the test does not depend on it.
  for (const auto& field : r.header.fields()) {
    const std::string_view name = field.first;
    if (name.size() > 3 && support::equalFoldAscii(name.substr(0, 3), "If-")) return true;
    if (support::equalFoldAscii(name, "Range")) return true;
  }
  return false;
}

bool isUnsetTime(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

Condition checkIfModifiedSince(const Request& r, const timespec& modified) {
  if (!isGetOrHead(r)) return Condition::None;
  const std::string_view value = r.header.value("If-Modified-Since");
  if (value.empty() || isUnsetTime(modified)) return Condition::None;
  const auto date = parseHttpDate(value);
  if (!date) return Condition::None;
  return notLaterThanSecond(modified, *date) ? Condition::False : Condition::True;
}

PreconditionOutcome evaluatePreconditions(const Request& r, const timespec& modified) {
  Condition match = checkIfMatch(r);
  if (match == Condition::None) match = checkIfUnmodifiedSince(r, modified);
  if (match == Condition::False) return PreconditionOutcome::PreconditionFailed;

  switch (checkIfNoneMatch(r)) {
    case Condition::False:
      return isGetOrHead(r) ? PreconditionOutcome::NotModified : PreconditionOutcome::PreconditionFailed;
    case Condition::True: return PreconditionOutcome::Proceed;
    case Condition::None: break;
  }
  if (checkIfModifiedSince(r, modified) == Condition::False) return PreconditionOutcome::NotModified;
  return PreconditionOutcome::Proceed;
}

Condition checkIfRange(const Request& r, const timespec& modified) {
  if (r.method != "GET") return Condition::None;
  const std::string_view value = r.header.value("If-Range");
  if (value.empty()) return Condition::None;
  std::string_view rest;
  const std::string_view tag = scanEntityTag(value, rest);
  // The tag form is tried first; a value that does not scan as a tag is then read as a date.
  if (!tag.empty()) return strongMatch(tag, kResponseEntityTag) ? Condition::True : Condition::False;
  const auto date = parseHttpDate(value);
  if (!date) return Condition::False;
  // Equality, unlike the other date checks: a file now older than the date has also changed, and a
  // partial body must not be joined to different content.
  return modified.tv_sec == *date ? Condition::True : Condition::False;
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  if (h.has("Etag")) h.del("Last-Modified");
  w.writeHeader(304);
}

void writePreconditionFailed(ResponseWriter& w) {
  w.header();  // the fields set so far ("Last-Modified") go with the answer
  w.writeHeader(412);
}

}  // namespace https
