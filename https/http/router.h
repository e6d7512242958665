// The route table: URL patterns and their handlers, the dispatch that answers
// the "*" target, redirects non-canonical paths and picks the handler of the
// longest matching pattern.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "https/http/request.h"
#include "https/http/response_writer.h"

namespace https {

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
