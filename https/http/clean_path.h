// Lexical cleaning of request paths, as the route table and the file route
// use it to find canonical forms and redirect to them.
#pragma once

#include <string>
#include <string_view>

namespace https {

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// elements go, ".." removes the element before it (and is dropped right
// after a leading "/"); an empty result is "." ("/" when rooted). The result
// has no trailing "/".
std::string cleanLexically(std::string_view path);

// The canonical form of a request path: "/" for an empty path, a leading "/"
// added, cleaned lexically, and a trailing "/" kept.
std::string cleanPath(std::string_view path);

// True when cleanPath(path) == path, checked without building anything.
bool isCanonicalPath(std::string_view path);

}  // namespace https
