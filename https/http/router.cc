/*
 * Maps host and path patterns to handlers and answers requests through them. Registration changes
 * entries_ under a mutex, then publishes a freshly built lookup table through an atomic pointer,
 * so match() reads without the lock. Earlier tables stay in published_, because a request may
 * still be using a handler inside one. dispatch() matches canonical paths directly and redirects
 * others to their cleaned form.
 */
#include "https/http/router.h"

#include <algorithm>
#include <mutex>

#include "https/http/clean_path.h"
#include "https/http/default_answers.h"
#include "https/http/request_target.h"
#include "support/abnormal_exit.h"

namespace https {
namespace {

bool isSubtreePattern(std::string_view p) { return !p.empty() && p.back() == '/'; }

// A pattern ending in "/" matches by prefix, others only exactly: "/tree/" takes "/tree/x" but not
// "/tree".
bool patternMatches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return false;
  if (!isSubtreePattern(pattern)) return pattern == path;
  return path.size() >= pattern.size() && path.compare(0, pattern.size(), pattern) == 0;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  std::lock_guard lock(registering_);
  if (pattern.empty()) support::abnormalExit("http: invalid pattern " + std::string(pattern));
  if (!handler) support::abnormalExit("http: nil handler");
  auto it = entries_.find(pattern);
  // An implicit redirect entry does not count as a duplicate; the explicit registration replaces
  // it.
  if (it != entries_.end() && it->second.isExplicit) {
    support::abnormalExit("http: multiple registrations for " + std::string(pattern));
  }
  Entry& entry = entries_[std::string(pattern)];
  entry.isExplicit = true;
  entry.handler = std::move(handler);
  entry.pattern = std::string(pattern);
  if (pattern[0] != '/') hasHostPatterns_ = true;

  // "/tree/" also answers "/tree" with a redirect, unless "/tree" has its own.
  if (pattern.size() > 1 && isSubtreePattern(pattern)) {
    std::string_view bare = pattern.substr(0, pattern.size() - 1);
    auto existing = entries_.find(bare);
    if (existing == entries_.end() || !existing->second.isExplicit) {
      std::string_view pathPart = pattern;
      if (pattern[0] != '/') {
        size_t slash = pattern.find('/');
        pathPart = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
      }
      std::string target;
      // The redirect target leaves out the host: "example.com/tree/" sends the client to "/tree/".
      appendEscapedPath(target, pathPart);
      Entry& redirect = entries_[std::string(bare)];
      redirect.isExplicit = false;
      redirect.pattern = std::string(pattern);
      redirect.handler = [target](ResponseWriter& w, Request& r) { redirectAnswer(w, r, target, 301); };
    }
  }
  publishLookupTable();
}

void Router::publishLookupTable() {
  auto table = std::make_unique<LookupTable>();
  table->hasHostPatterns = hasHostPatterns_;
  // Keys, not the stored patterns, are what a path is matched against (an
  // implicit redirect entry is keyed by the path it answers).
  for (const auto& [key, entry] : entries_) table->routes.push_back({key, entry.handler});
  // Longest key first, so that the first match in longestMatch() is the most specific one and "/"
  // comes after longer patterns.
  std::stable_sort(
      table->routes.begin(), table->routes.end(),
      [](const LookupTable::Route& a, const LookupTable::Route& b) { return a.key.size() > b.key.size(); });
  published_.push_back(std::move(table));
  // Stored only once the table is complete. The release pairs with the acquire in match(), so a
  // thread that sees the pointer also sees the routes.
  current_.store(published_.back().get(), std::memory_order_release);
}

const Handler* Router::LookupTable::longestMatch(std::string_view path) const {
  for (const Route& route : routes) {
    if (patternMatches(route.key, path)) return &route.handler;
  }
  return nullptr;
}

const Handler* Router::match(std::string_view host, std::string_view path) const {
  const LookupTable* table = current_.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  // Patterns with a host are tried first and win even over a longer path-only pattern. The joined
  // string is built only when such patterns exist.
  if (table->hasHostPatterns) {
    std::string hostPath;
    hostPath.reserve(host.size() + path.size());
    hostPath.append(host);
    hostPath.append(path);
    if (const Handler* h = table->longestMatch(hostPath)) return h;
  }
  return table->longestMatch(path);
}

void Router::dispatch(ResponseWriter& w, Request& r) {
  if (r.rawTarget == "*") {
    starAnswer(w, r);
    return;
  }
  const std::string& path = r.url.path;
  if (isCanonicalPath(path)) {
    if (const Handler* h = match(r.host, path)) {
      (*h)(w, r);
    } else {
      notFoundAnswer(w, r);
    }
    return;
  }
  std::string cleaned = cleanPath(path);
  // CONNECT is not redirected; it is matched by the cleaned path below.
  if (r.method != "CONNECT" && cleaned != path) {
    std::string target;
    // A target sent in absolute form gets its scheme and host back in the redirect.
    if (!r.url.scheme.empty() || !r.url.host.empty()) {
      target += r.url.scheme;
      target += "://";
      target += r.url.host;
    }
    appendEscapedPath(target, cleaned);
    // forceQuery keeps a bare trailing "?" in the redirect, where rawQuery is empty.
    if (r.url.forceQuery || !r.url.rawQuery.empty()) {
      target += '?';
      target += r.url.rawQuery;
    }
    redirectAnswer(w, r, target, 301);
    return;
  }
  if (const Handler* h = match(r.host, cleaned)) {
    (*h)(w, r);
  } else {
    notFoundAnswer(w, r);
  }
}

Router& defaultRouter() {
  static Router* router = new Router;  // lives as long as the process
  return *router;
}

}  // namespace https
