// What kind of content an HTML attribute value holds, judged by the
// attribute's name.
#pragma once

#include <string_view>

namespace tmpl {

enum class AttrContent {
  Plain,   // ordinary text
  URL,     // a URL, or a URL-like custom attribute
  Style,   // a style sheet fragment
  Script,  // an event handler
  HTML,    // HTML markup (srcdoc); escaped like plain text
  Unsafe,  // plain for escaping, but never to be produced as a name
};

// `lowerName` must already be lower-cased. A "data-" prefix is dropped first;
// otherwise an "xmlns:" prefix makes the value a URL and any other prefix up
// to a ":" is dropped. Unknown names starting with "on" are scripts, names
// holding "src", "uri" or "url" are URLs, everything else is plain.
AttrContent attrContentType(std::string_view lowerName);

}  // namespace tmpl
