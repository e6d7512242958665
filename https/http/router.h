// The route table: URL patterns and their handlers, the dispatch that answers
// the "*" target, redirects non-canonical paths and picks the handler of the
// longest matching pattern.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "https/http/request.h"
#include "https/http/response_writer.h"

namespace https {

// Registration happens at start-up; lookups run on every request at once and
// take no lock: each registration publishes a complete new lookup table, and
// a lookup reads whichever table was published last.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern`: an exact path ("/a"), a subtree
  // ("/a/", which also adds a redirect from "/a" unless that is registered),
  // or either preceded by a host name. Registration errors end the program.
  void handle(std::string_view pattern, Handler handler);

  // Answers one request: the "*" target itself, a redirect for a
  // non-canonical path, else the handler of the longest matching pattern or
  // the not-found answer.
  void dispatch(ResponseWriter& w, Request& r);

  // The handler for the cleaned path `path` (tried after `host` + `path` when
  // host patterns exist), or null. Handlers live as long as the table.
  const Handler* match(std::string_view host, std::string_view path) const;

 private:
  struct Entry {
    bool isExplicit = false;
    Handler handler;
    std::string pattern;
  };

  // What a lookup reads: the keys with their handlers, longest key first, so
  // that the first key that matches is the longest match. Never changed once
  // published.
  struct LookupTable {
    struct Route {
      std::string key;
      Handler handler;
    };
    std::vector<Route> routes;
    bool hasHostPatterns = false;

    const Handler* longestMatch(std::string_view path) const;
  };

  void publishLookupTable();

  std::mutex registering_;  // one registration at a time
  std::map<std::string, Entry, std::less<>> entries_;
  bool hasHostPatterns_ = false;
  // Every table ever published stays until the router goes: a lookup that
  // started on an older one may still hold its handler.
  std::vector<std::unique_ptr<const LookupTable>> published_;
  std::atomic<const LookupTable*> current_{nullptr};
};

// The process-wide route table.
Router& defaultRouter();

}  // namespace https
