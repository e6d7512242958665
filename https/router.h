// The route table: URL patterns and their handlers, the dispatch that answers
// the "*" target, redirects non-canonical paths and picks the handler of the
// longest matching pattern, and the lexical path cleaning it uses.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "https/request.h"
#include "https/response_writer.h"

namespace https {

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// elements go, ".." removes the element before it (and is dropped right
// after a leading "/"); an empty result is "." ("/" when rooted). The result
// has no trailing "/".
std::string cleanLexically(std::string_view path);

// The canonical form of a request path: "/" for an empty path, a leading "/"
// added, cleaned lexically, and a trailing "/" kept.
std::string cleanPath(std::string_view path);

class Router {
 public:
  // Registers `handler` for `pattern`: an exact path ("/a"), a subtree
  // ("/a/", which also adds a redirect from "/a" unless that is registered),
  // or either preceded by a host name. Registration errors end the program.
  void handle(std::string_view pattern, Handler handler);

  // Answers one request: the "*" target itself, a redirect for a
  // non-canonical path, else the handler of the longest matching pattern or
  // the not-found answer.
  void dispatch(ResponseWriter& w, Request& r);

  // The handler for the cleaned path `path` (tried after `host` + `path` when
  // host patterns exist), or null. Entries live as long as the table.
  const Handler* match(std::string_view host, std::string_view path) const;

 private:
  struct Entry {
    bool isExplicit = false;
    Handler handler;
    std::string pattern;
  };

  const Handler* matchLocked(std::string_view path) const;

  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  bool hasHostPatterns_ = false;
};

// The process-wide route table.
Router& defaultRouter();

}  // namespace https
