// Tag stripping for HTML-typed content that lands inside an attribute value.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// Reads `html` as an HTML page from the start context and keeps only the bytes
// that lie in text (outside tags and comments) or in the content of title and
// textarea elements; the content of script and style elements is dropped.
// Returns `html` unchanged when it holds no markup at all.
std::string stripTags(std::string_view html);

}  // namespace tmpl
