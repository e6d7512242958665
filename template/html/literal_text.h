// Reading one literal text of an HTML-mode template: the context it leads to
// and the text as it must be written (comments removed, stray "<" in text
// escaped).
#pragma once

#include <string>
#include <string_view>

#include "template/html/context.h"

namespace tmpl {

struct EscapedText {
  EscapeContext context;  // the context after the text
  bool changed = false;   // whether `text` differs from the input
  std::string text;       // the rewritten text when `changed`
};

// In text and RCDATA every "<" becomes "&lt;" except the one that opens a
// tag, comment or end tag where the state changes and one that begins
// "<!DOCTYPE" (any letter case). Comments outside attribute values are
// dropped: HTML and line comments without trace, a CSS block comment as a
// blank, a JavaScript block comment as a line feed when it held a line
// terminator, else as a blank.
EscapedText escapeTemplateText(const EscapeContext& c, std::string_view text);

}  // namespace tmpl
