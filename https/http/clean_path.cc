/*
 * Decides whether a path is canonical and builds the canonical form, using the text alone and one
 * element between slashes at a time. cleanPath makes the path rooted, lets cleanLexically reduce
 * it, then restores the trailing slash that this step drops. isCanonicalPath reaches its verdict
 * in a single scan instead.
 */
#include "https/http/clean_path.h"

namespace https {

bool isCanonicalPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(i, end - i);
    if (element == "." || element == "..") return false;
    // An empty element is accepted at the very end, so "/a/" passes and "/a//b" fails.
    if (element.empty() && end != p.size()) return false;  // "//"
    i = end + 1;
  }
  return true;
}

std::string cleanLexically(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  size_t dotdotFloor = out.size();  // ".." may not remove below this point
  size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > dotdotFloor) {
        // Remove the last element (and the "/" before it).
        size_t cut = out.rfind('/');
        // For "/a/.." rfind gives 0, below the floor of 1, so the root slash survives.
        if (cut == std::string::npos || cut < dotdotFloor) cut = dotdotFloor;
        out.resize(cut);
        if (rooted && out.empty()) out = "/";
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Raising the floor protects the kept "..": "../a/.." ends as "..", not as an empty path.
        dotdotFloor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
    rooted.append(path);
    path = rooted;
  }
  std::string cleaned = cleanLexically(path);
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

}  // namespace https
