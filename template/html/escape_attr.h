// The filter for text that a template places where an HTML attribute name
// stands.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// The lower-cased text when it is a harmless attribute name: not empty, only
// ASCII letters and digits, and plain by the attribute type table (so no
// event handler, URL, style, srcdoc or other unsafe attribute). Anything else
// gives "ZgotmplZ".
std::string filterHtmlAttrName(std::string_view text);

}  // namespace tmpl
