#include "template/html/strip_tags.h"

#include "template/html/context.h"
#include "template/html/transitions.h"

namespace tmpl {

std::string stripTags(std::string_view html) {
  std::string out;
  EscapeContext c;
  size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      EscState rule = c.state;
      // Element content is skipped up to its end tag rather than parsed as
      // script or style.
      if (c.element != Element::None && !isInTagState(rule)) rule = EscState::RCDATA;
      TextStep step = stateTransition(rule, c, html.substr(i));
      size_t i1 = i + step.consumed;
      if (step.consumed == 0 && step.context == c) i1 = html.size();
      if (c.state == EscState::Text || c.state == EscState::RCDATA) {
        size_t end = i1;
        // A step that leaves text ends at the "<" of the tag or comment it
        // entered; element content ends right before its end tag instead.
        if (step.context.state != c.state && rule != EscState::RCDATA) {
          for (size_t j = end; j > i; --j) {
            if (html[j - 1] == '<') {
              end = j - 1;
              break;
            }
          }
        }
        out.append(html.substr(i, end - i));
      } else {
        allText = false;
      }
      c = step.context;
      i = i1;
      continue;
    }
    // Inside an attribute value: skip to its end.
    std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                            : c.delim == Delim::SingleQuote ? "'"
                                                            : " \t\n\f\r>";
    size_t valueEnd = html.find_first_of(ends, i);
    if (valueEnd == std::string_view::npos) break;
    if (c.delim != Delim::SpaceOrTagEnd) ++valueEnd;  // the closing quote
    EscapeContext tag;
    tag.state = EscState::Tag;
    tag.element = c.element;
    c = tag;
    i = valueEnd;
  }
  if (allText) return std::string(html);
  if (c.state == EscState::Text || c.state == EscState::RCDATA) out.append(html.substr(i));
  return out;
}

}  // namespace tmpl
