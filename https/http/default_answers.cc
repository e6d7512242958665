#include "https/http/default_answers.h"

#include <string>

#include "https/http/clean_path.h"
#include "https/http/header_recycling.h"
#include "https/http/request_target.h"
#include "https/http/status_text.h"
#include "support/html_escape.h"

namespace https {
namespace {

// A target that names neither a scheme nor a host is a path reference.
bool isPathReference(std::string_view target) {
  if (target.size() >= 2 && target[0] == '/' && target[1] == '/') return false;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    bool schemeByte = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (schemeByte && i > 0) continue;
    // A colon counts as the end of a scheme only after at least one byte: "mailto:x" is no path
    // reference, but "a/b:c" is, because the slash stops the scan first.
    return !(c == ':' && i > 0);
  }
  return true;
}

}  // namespace

void errorAnswer(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.header();
  setRawField(h, "Content-Type", "text/plain; charset=utf-8");
  setRawField(h, "X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  (void)w.write(message);
  (void)w.write("\n");
}

void notFoundAnswer(ResponseWriter& w, Request&) { errorAnswer(w, "404 page not found", 404); }

void starAnswer(ResponseWriter& w, Request& r) {
  if (r.method != "OPTIONS") {
    // HTTP/1.1 closes the connection after it; HTTP/1.0 follows the usual
    // keep-alive rules, and HTTP/2 keeps its other streams going.
    if (r.protoMajor == 1 && r.protoAtLeast(1, 1)) setRawField(w.header(), "Connection", "close");
    w.answerStatusOnly(400);
    return;
  }
  w.header().set("Content-Length", "0");
  if (r.contentLength != 0 && r.body != nullptr) {
    // Never more than the limit plus the one byte that shows the body is
    // longer, so no more than that is taken from the client's window.
    char scratch[kStarBodyLimit + 1];
    size_t total = 0;
    while (total <= kStarBodyLimit) {
      support::Result<size_t> n = r.body->read(scratch + total, sizeof scratch - total);
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total > kStarBodyLimit && r.protoMajor == 1) {
      r.body->close();
      setRawField(w.header(), "Connection", "close");
    }
  }
  w.writeHeader(200);
}

void redirectAnswer(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string location;
  if (isPathReference(target)) {
    // Relative targets are resolved against the directory of the request path.
    std::string resolved;
    if (target.empty() || target[0] != '/') {
      std::string_view old = r.url.path.empty() ? std::string_view("/") : std::string_view(r.url.path);
      // Keeps everything up to the last slash: "/a/b" gives "/a/". Without a slash, npos + 1 wraps
      // to 0 and nothing is kept.
      resolved.append(old.substr(0, old.rfind('/') + 1));
    }
    resolved.append(target);
    std::string_view whole = resolved;
    size_t question = whole.find('?');
    std::string_view pathPart = whole.substr(0, question);
    // The query is split off so that dots and slashes in it are not cleaned: "/a/../c?x=/./"
    // becomes "/c?x=/./".
    std::string_view query = question == std::string_view::npos ? std::string_view() : whole.substr(question);
    location = cleanLexically(pathPart);
    if (!pathPart.empty() && pathPart.back() == '/' && location.back() != '/') location += '/';
    location.append(query);
  } else {
    location.assign(target);
  }

  setRawField(w.header(), "Location", location);
  w.writeHeader(code);
  if (r.method == "GET") {
    std::string body = "<a href=\"";
    support::appendHtmlEscaped(body, location);
    body += "\">";
    body += reasonPhrase(code);
    body += "</a>.\n\n";
    (void)w.write(body);
  }
}

}  // namespace https
