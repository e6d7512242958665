#include "template/html/literal_text.h"

#include "template/html/transitions.h"

namespace tmpl {
namespace {

bool startsWithDoctype(std::string_view s) {
  constexpr std::string_view kDoctype = "<!DOCTYPE";
  if (s.size() < kDoctype.size()) return false;
  for (size_t i = 0; i < kDoctype.size(); ++i) {
    char ch = s[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    if (ch != kDoctype[i]) return false;
  }
  return true;
}

bool holdsLineTerminator(std::string_view s) {
  return s.find_first_of("\n\r") != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace

EscapedText escapeTemplateText(const EscapeContext& start, std::string_view s) {
  EscapeContext c = start;
  std::string out;
  size_t written = 0;  // s[:written] has been dealt with (copied into out or dropped)
  size_t i = 0;
  while (i != s.size()) {
    TextStep step = contextAfterText(c, s.substr(i));
    const EscapeContext& c1 = step.context;
    size_t i1 = i + step.consumed;
    if (step.consumed == 0 && c1 == c) {
      // Every rule consumes or changes the context; stop rather than spin.
      i1 = s.size();
    }

    if (c.state == EscState::Text || c.state == EscState::RCDATA) {
      size_t end = i1;
      if (c1.state != c.state) {
        // The "<" that opens what the state changes to stays as it is.
        for (size_t j = end; j > i; --j) {
          if (s[j - 1] == '<') {
            end = j - 1;
            break;
          }
        }
      }
      for (size_t j = i; j < end; ++j) {
        if (s[j] == '<' && !startsWithDoctype(s.substr(j))) {
          out.append(s.substr(written, j - written));
          out += "&lt;";
          written = j + 1;
        }
      }
    } else if (isCommentState(c.state) && c.delim == Delim::None) {
      if (c.state == EscState::JSBlockCmt) {
        // A block comment holding a line terminator counts as one in
        // JavaScript (it can end a statement), so it leaves a line feed.
        out += holdsLineTerminator(s.substr(written, i1 - written)) ? '\n' : ' ';
      } else if (c.state == EscState::CSSBlockCmt) {
        out += ' ';
      }
      written = i1;
    }

    if (c.state != c1.state && isCommentState(c1.state) && c1.delim == Delim::None) {
      // Keep what precedes the comment opener ("<!--", "/*" or "//").
      size_t commentStart = i1 - (c1.state == EscState::HTMLCmt ? 4 : 2);
      out.append(s.substr(written, commentStart - written));
      written = i1;
    }
    c = c1;
    i = i1;
  }

  EscapedText result;
  result.context = c;
  if (written != 0 && !c.isError()) {
    if (!isCommentState(c.state) || c.delim != Delim::None) out.append(s.substr(written));
    result.changed = true;
    result.text = std::move(out);
  }
  return result;
}

}  // namespace tmpl
