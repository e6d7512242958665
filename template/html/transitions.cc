/*
 * Works out which context (HTML text, tag, attribute value, URL, script or style) a piece of
 * literal template text leads to. contextAfterText takes one step: it first bounds the text by the
 * end tag of a special element or by the end of the attribute value, then has stateTransition pick
 * the rule for the current state. A rule returns the next context and the number of bytes it
 * consumed, and callers loop until the text is used up. Contexts are passed by value and nothing
 * is kept between calls, so whatever a later text needs must be in the returned context.
 * joinContexts and nudge reconcile the contexts in which template branches end.
 */
#include "template/html/transitions.h"

#include <algorithm>
#include <array>

#include "support/ascii.h"
#include "support/quote.h"
#include "support/unicode_space.h"
#include "template/html/attr_type.h"
#include "template/html/entities.h"

namespace tmpl {
namespace {

constexpr std::string_view kHtmlSpace = " \t\n\f\r";

bool isHtmlSpace(char ch) { return kHtmlSpace.find(ch) != std::string_view::npos; }

// Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours '@'
// and '[' become 0x60 and 0x7B, just outside the range, and bytes from 0x80 up stay above it.
bool isAsciiAlpha(unsigned char ch) { return (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z'; }
bool isAsciiDigit(unsigned char ch) { return ch >= '0' && ch <= '9'; }
bool isAsciiAlnum(unsigned char ch) { return isAsciiAlpha(ch) || isAsciiDigit(ch); }
bool isHexDigit(unsigned char ch) { return isAsciiDigit(ch) || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f'); }
// Returns s.size() when nothing but space is left; callers test for that before they index s.
size_t skipHtmlSpace(std::string_view s, size_t i) {
  while (i < s.size() && isHtmlSpace(s[i])) ++i;
  return i;
}

// Applied at the ">" of a start tag. Textarea and title content is searched for its end tag alone,
// so a "<b>" in it opens no tag.
EscState contentStateOf(Element e) {
  switch (e) {
    case Element::Script: return EscState::JS;
    case Element::Style: return EscState::CSS;
    case Element::Textarea:
    case Element::Title: return EscState::RCDATA;
    case Element::None: break;
  }
  return EscState::Text;
}

// A script's type attribute is read as a plain value; what it says about the script is judged in
// contextAfterText, where the value ends.
EscState valueStartStateOf(AttrKind a) {
  switch (a) {
    case AttrKind::Script: return EscState::JS;
    case AttrKind::Style: return EscState::CSS;
    case AttrKind::URL: return EscState::URL;
    case AttrKind::None:
    case AttrKind::ScriptType: break;
  }
  return EscState::Attr;
}

// The empty name for None is what makes indexOfSpecialEndTag give up at once.
std::string_view specialElementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    case Element::None: break;
  }
  return "";
}

// Compares exactly, so the caller must lower the name first, as eatTagName does.
Element elementByName(std::string_view lowerName) {
  for (Element e : {Element::Script, Element::Style, Element::Textarea, Element::Title}) {
    if (specialElementName(e) == lowerName) return e;
  }
  return Element::None;
}

// Resets every other field to its default. Leaving an attribute value through this drops its
// delimiter, attribute kind, URL part and script context together.
EscapeContext onlyState(EscState s, Element e = Element::None) {
  EscapeContext c;
  c.state = s;
  c.element = e;
  return c;
}

// Claims the whole text as consumed, so a loop over steps ends at the error instead of reading on
// from a broken spot.
TextStep errorStep(std::string description, std::string_view text) {
  return {errorContext(std::move(description)), text.size()};
}

// The end of a tag name starting at `i`: ASCII letters and digits, and ":"
// or "-" only between them. Returns `i` when no name starts there.
size_t eatTagName(std::string_view s, size_t i, Element& element) {
  element = Element::None;
  if (i == s.size() || !isAsciiAlpha(s[i])) return i;
  size_t j = i + 1;
  while (j < s.size()) {
    unsigned char x = s[j];
    if (isAsciiAlnum(x)) {
      ++j;
    } else if ((x == ':' || x == '-') && j + 1 < s.size() && isAsciiAlnum(s[j + 1])) {
      // Steps over the separator together with the letter or digit just checked after it. In
      // "a-b>" this goes from 1 to 3, while in "a->" the name ends at 1.
      j += 2;
    } else {
      break;
    }
  }
  // Looks up the whole name, so "SCRIPT" is the script element but "script-x" is an ordinary one.
  element = elementByName(support::lowerAscii(s.substr(i, j - i)));
  return j;
}

// The end of an attribute name starting at `i`, or an error for a quote or
// "<" inside it (a sign of a broken template).
bool eatAttrName(std::string_view s, size_t i, size_t& end, std::string& error) {
  // Sets `end` only on success and `error` only on failure. `end` may equal `i`, when the text
  // starts with a space, "=" or ">"; the callers deal with that empty name.
  for (size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>': end = j; return true;
      case '\'':
      case '"':
      case '<':
        error = support::quote(s.substr(j, 1)) + " in attribute name: " + quotePrefix(s, 32);
        return false;
      default: break;
    }
  }
  end = s.size();
  return true;
}

// Looks for the first "<" that really opens something. In "a < b <i" the one at 2 is followed by a
// space, so the search goes on from 3; the one at 6 starts a name, and the step ends in Tag after
// 8 bytes. "<!DOCTYPE" passes as text for the same reason, as "!" starts no name.
TextStep tText(const EscapeContext& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    // A "<" as the last byte stays text, since nothing here shows what it would open.
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") return {onlyState(EscState::HTMLCmt), i + 4};
    ++i;
    bool endTag = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      endTag = true;
      ++i;
    }
    Element element;
    size_t j = eatTagName(s, i, element);
    if (j != i) {
      // An end tag carries no element, so its ">" leads back to text; with Script kept, what
      // follows "</script>" would be read as JavaScript.
      if (endTag) element = Element::None;
      return {onlyState(EscState::Tag, element), j};
    }
    k = j;
  }
}

// Handles one item per step: the closing ">" or one attribute name. The "/" in "<br/>" is read as
// a name of its own: it leads to AfterName, which finds no "=" and returns to Tag without
// consuming, and then the ">" is seen.
TextStep tTag(const EscapeContext& c, std::string_view s) {
  size_t i = skipHtmlSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') return {onlyState(contentStateOf(c.element), c.element), i + 1};
  size_t j = 0;
  std::string error;
  if (!eatAttrName(s, i, j, error)) return errorStep(std::move(error), s);
  // Space and ">" were handled above and quotes are errors, so an empty name means that a "="
  // stands where a name should.
  if (i == j) {
    return errorStep("expected space, attr name, or end of tag, but got " + support::quote(s.substr(i)), s);
  }
  std::string attrName = support::lowerAscii(s.substr(i, j - i));
  AttrKind attr = AttrKind::None;
  // Only on a script element does "type" decide how the content is read; elsewhere it goes through
  // the general table.
  if (c.element == Element::Script && attrName == "type") {
    attr = AttrKind::ScriptType;
  } else {
    switch (attrContentType(attrName)) {
      case AttrContent::URL: attr = AttrKind::URL; break;
      case AttrContent::Style: attr = AttrKind::Style; break;
      case AttrContent::Script: attr = AttrKind::Script; break;
      default: break;
    }
  }
  // A name that reaches the end of the text may go on in the next piece, so it stays open as
  // AttrName. With " title=" the name ends at 6, before the "=", and the state is AfterName.
  EscapeContext out = onlyState(j == s.size() ? EscState::AttrName : EscState::AfterName, c.element);
  out.attr = attr;
  return {out, j};
}

// Continues a name begun in an earlier piece. The attribute kind stays as the context has it and
// is not worked out again from the longer name.
TextStep tAttrName(const EscapeContext& c, std::string_view s) {
  size_t i = 0;
  std::string error;
  if (!eatAttrName(s, 0, i, error)) return errorStep(std::move(error), s);
  EscapeContext out = c;
  if (i != s.size()) out.state = EscState::AfterName;
  return {out, i};
}

// Space may stand between the name and "=", even across pieces, so a text of nothing but space
// keeps the state.
TextStep tAfterName(const EscapeContext& c, std::string_view s) {
  size_t i = skipHtmlSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  EscapeContext out = c;
  if (s[i] != '=') {
    // A valueless attribute, or the end of the tag.
    out.state = EscState::Tag;
    // Consumes no more than the space, leaving the next name or the ">" for tTag.
    return {out, i};
  }
  out.state = EscState::BeforeValue;
  return {out, i + 1};
}

TextStep tBeforeValue(const EscapeContext& c, std::string_view s) {
  size_t i = skipHtmlSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  EscapeContext out = c;
  // Assumes an unquoted value, whose first byte is left unconsumed. From here on the delimiter
  // makes contextAfterText take its attribute value branch.
  out.delim = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    out.delim = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    out.delim = Delim::DoubleQuote;
    ++i;
  }
  out.state = valueStartStateOf(c.attr);
  // Each value starts afresh: no part of a URL has been read, and a "/" at the start of a script
  // would open a regular expression.
  out.urlPart = UrlPart::None;
  out.jsCtx = JsCtx::Regexp;
  return {out, i};
}

TextStep tHTMLCmt(const EscapeContext& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == std::string_view::npos) return {c, s.size()};
  return {EscapeContext{}, i + 3};
}

// Consumes up to the "</" but not the end tag, which the text rule then reads like any other tag.
// Without a special element, or without its end tag in this text, the whole text is consumed and
// the context kept.
TextStep tSpecialTagEnd(const EscapeContext& c, std::string_view s) {
  if (c.element != Element::None) {
    size_t i = indexOfSpecialEndTag(s, c.element);
    if (i != std::string_view::npos) return {EscapeContext{}, i};
  }
  return {c, s.size()};
}

// The URL part only moves forward: with " /a" None becomes PreQuery, and a later "?q=" makes it
// QueryOrFrag. Space alone changes nothing, and an Unknown part stays so until a "#" or "?"
// settles it.
TextStep tURL(const EscapeContext& c, std::string_view s) {
  EscapeContext out = c;
  if (s.find_first_of("#?") != std::string_view::npos) {
    out.urlPart = UrlPart::QueryOrFrag;
  } else if (skipHtmlSpace(s, 0) != s.size() && c.urlPart == UrlPart::None) {
    // URL attributes may be surrounded by white space.
    out.urlPart = UrlPart::PreQuery;
  }
  return {out, s.size()};
}

// Stops at the first quote or slash, as these alone can leave plain script. What precedes a slash
// tells its meaning: after "x " it is a division, after "x = " it opens a regular expression.
TextStep tJS(const EscapeContext& c, std::string_view s) {
  EscapeContext out = c;
  size_t i = s.find_first_of("\"'/");
  if (i == std::string_view::npos) {
    out.jsCtx = nextJsCtx(s, c.jsCtx);
    return {out, s.size()};
  }
  out.jsCtx = nextJsCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      out.state = EscState::JSDqStr;
      out.jsCtx = JsCtx::Regexp;
      break;
    case '\'':
      out.state = EscState::JSSqStr;
      out.jsCtx = JsCtx::Regexp;
      break;
    default:  // '/'
      if (i + 1 < s.size() && s[i + 1] == '/') {
        out.state = EscState::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        out.state = EscState::JSBlockCmt;
        ++i;
      } else if (out.jsCtx == JsCtx::Regexp) {
        out.state = EscState::JSRegexp;
      } else if (out.jsCtx == JsCtx::DivOp) {
        // After the division operator an operand is due, so another slash would open a regular
        // expression.
        out.jsCtx = JsCtx::Regexp;
      } else {
        // Reached with JsCtx::Unknown, which joinContexts sets when two branches differ in this
        // alone.
        return errorStep("'/' could start a division or regexp: " + quotePrefix(s.substr(i), 32), s);
      }
      break;
  }
  return {out, i + 1};
}

// Reads on to the delimiter that closes a string or regular expression. Brackets are among the
// special bytes for a regular expression only, so inCharset stays false in strings.
TextStep tJSDelimited(const EscapeContext& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == EscState::JSSqStr) specials = "\\'";
  if (c.state == EscState::JSRegexp) specials = "\\/[]";
  size_t k = 0;
  bool inCharset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        // Moves onto the escaped byte, which the k = i + 1 below then skips, so an escaped
        // delimiter closes nothing.
        ++i;
        if (i == s.size()) {
          return errorStep("unfinished escape sequence in JS string: " + support::quote(s), s);
        }
        break;
      case '[': inCharset = true; break;
      case ']': inCharset = false; break;
      default:  // the closing delimiter
        // A "/" inside brackets is an ordinary character: in "[/]/" the one at 1 is passed over
        // and the one at 3 closes, so 4 bytes are consumed.
        if (!inCharset) {
          EscapeContext out = c;
          out.state = EscState::JS;
          // A finished string or regular expression is an operand, so a slash right after it
          // divides.
          out.jsCtx = JsCtx::DivOp;
          return {out, i + 1};
        }
        break;
    }
    k = i + 1;
  }
  // The returned context could not tell that a bracket is open. The next call would start with
  // inCharset false and take a "/" inside the brackets for the end.
  if (inCharset) return errorStep("unfinished JS regexp charset: " + support::quote(s), s);
  return {c, s.size()};
}

TextStep tBlockCmt(const EscapeContext& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  // Copying the context keeps the script context from before the comment; only the state changes.
  EscapeContext out = c;
  out.state = c.state == EscState::JSBlockCmt ? EscState::JS : EscState::CSS;
  return {out, i + 2};
}

// The two languages end lines differently: script also counts U+2028 and U+2029, style also counts
// the form feed.
TextStep tLineCmt(const EscapeContext& c, std::string_view s) {
  size_t end = std::string_view::npos;
  EscapeContext out = c;
  if (c.state == EscState::JSLineCmt) {
    out.state = EscState::JS;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' || s[i] == '\r') {
        end = i;
        break;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
        end = i;
        break;
      }
    }
  } else {
    out.state = EscState::CSS;
    end = s.find_first_of("\n\f\r");
  }
  if (end == std::string_view::npos) return {c, s.size()};
  // The line terminator is not part of the comment.
  return {out, end};
}

// Whether `before` ends with the CSS keyword `kw` (any letter case) that is
// not itself the tail of a longer name.
bool endsWithCssKeyword(std::string_view before, std::string_view kw) {
  if (before.size() < kw.size()) return false;
  size_t i = before.size() - kw.size();
  if (i != 0) {
    // In "curl(" the byte before "url" is a letter, so the name is another one. Bytes from 0x80 up
    // belong to non-ASCII characters, which CSS names may hold.
    unsigned char prev = before[i - 1];
    if (isAsciiAlnum(prev) || prev == '-' || prev == '_' || prev >= 0x80) return false;
  }
  return support::equalFoldAscii(before.substr(i), kw);
}

TextStep tCSS(const EscapeContext& c, std::string_view s) {
  EscapeContext out = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view before = s.substr(0, i);
        while (!before.empty() && isHtmlSpace(before.back())) before.remove_suffix(1);
        if (endsWithCssKeyword(before, "url")) {
          // Space may stand between "(" and the quote. If the text ends after "url(", the URL
          // counts as unquoted, whatever the next piece brings.
          size_t j = skipHtmlSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            out.state = EscState::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            out.state = EscState::CSSSqURL;
            ++j;
          } else {
            out.state = EscState::CSSURL;
          }
          return {out, j};
        }
        // Any other "(" leaves the state alone, and the search goes on behind it, as it does after
        // a lone "/".
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            out.state = EscState::CSSLineCmt;
            return {out, i + 2};
          }
          if (s[i + 1] == '*') {
            out.state = EscState::CSSBlockCmt;
            return {out, i + 2};
          }
        }
        break;
      case '"': out.state = EscState::CSSDqStr; return {out, i + 1};
      default:  // '\''
        out.state = EscState::CSSSqStr;
        return {out, i + 1};
    }
    k = i + 1;
  }
}

// Serves strings and URLs alike; they differ in the bytes that can end them. An unquoted URL ends
// at white space or ")", the others at their own quote.
TextStep tCSSStr(const EscapeContext& c, std::string_view s) {
  std::string_view endAndEscape;
  switch (c.state) {
    case EscState::CSSDqStr:
    case EscState::CSSDqURL: endAndEscape = "\\\""; break;
    case EscState::CSSSqStr:
    case EscState::CSSSqURL: endAndEscape = "\\'"; break;
    default: endAndEscape = "\\\t\n\f\r )"; break;  // unquoted url(...)
  }
  // Find the end, stepping over escaped characters.
  size_t end = std::string_view::npos;
  for (size_t k = 0;;) {
    size_t i = s.find_first_of(endAndEscape, k);
    if (i == std::string_view::npos) break;
    if (s[i] != '\\') {
      end = i;
      break;
    }
    if (i + 1 == s.size()) {
      // An escape must be complete within one literal text, since the context cannot record a
      // pending backslash.
      return errorStep("unfinished escape sequence in CSS string: " + support::quote(s), s);
    }
    // Skips the backslash and the byte after it, so an escaped quote does not end the string.
    k = i + 2;
  }
  // The text up to the end, escapes decoded, moves the URL part.
  EscapeContext out =
      tURL(c, decodeCssEscapes(s.substr(0, end == std::string_view::npos ? s.size() : end))).context;
  if (end == std::string_view::npos) return {out, s.size()};
  out.state = EscState::CSS;
  // Includes the closing quote, parenthesis or space, so plain CSS resumes right after it.
  return {out, end + 1};
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    int size = 0;
    char32_t r = support::decodeRune(s, size);
    if (size == 0 || !support::isUnicodeSpace(r)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    // Find the start of the last character.
    size_t start = s.size() - 1;
    // Walks back over continuation bytes (binary 10xxxxxx), at most three, to reach a lead byte. A
    // trailing U+00A0, stored as C2 A0, is thus decoded from C2 and not from A0.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    int size = 0;
    char32_t r = support::decodeRune(s.substr(start), size);
    if (static_cast<size_t>(size) != s.size() - start) {
      // An invalid tail byte is no white space.
      break;
    }
    if (!support::isUnicodeSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Runs the state rules alone over all of `u` (decoded attribute value text).
EscapeContext contextAfterAllStateText(EscapeContext c, std::string_view u) {
  // Looks for no closing delimiter: a quote that was written as a character reference is part of
  // the value and must not end it.
  while (!u.empty()) {
    TextStep step = stateTransition(c.state, c, u);
    // A step that neither consumes nor changes the context would repeat forever, so it counts as
    // having read the rest.
    if (step.consumed == 0 && step.context == c) step.consumed = u.size();
    c = step.context;
    u.remove_prefix(std::min(step.consumed, u.size()));
  }
  return c;
}

}  // namespace

// Finds the "</" of the end tag, in any letter case. The name must be followed by a delimiter
// within the same text, so "</scripts>" does not match, nor does "</script" at the very end.
size_t indexOfSpecialEndTag(std::string_view s, Element element) {
  std::string_view tag = specialElementName(element);
  if (tag.empty()) return std::string_view::npos;
  size_t from = 0;
  for (;;) {
    size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    size_t nameStart = i + 2;
    if (nameStart + tag.size() < s.size() && support::equalFoldAscii(s.substr(nameStart, tag.size()), tag)) {
      char after = s[nameStart + tag.size()];
      if (std::string_view("> \t\n\f/").find(after) != std::string_view::npos) return i;
    }
    from = nameStart;
  }
}

// The rule is chosen by `state`, not by c.state, so that a caller can apply another rule to the
// same context; stripTags does this to skip script and style content.
TextStep stateTransition(EscState state, const EscapeContext& c, std::string_view s) {
  switch (state) {
    case EscState::Text: return tText(c, s);
    case EscState::Tag: return tTag(c, s);
    case EscState::AttrName: return tAttrName(c, s);
    case EscState::AfterName: return tAfterName(c, s);
    case EscState::BeforeValue: return tBeforeValue(c, s);
    case EscState::HTMLCmt: return tHTMLCmt(c, s);
    case EscState::RCDATA: return tSpecialTagEnd(c, s);
    case EscState::Attr: return {c, s.size()};
    case EscState::URL: return tURL(c, s);
    case EscState::JS: return tJS(c, s);
    case EscState::JSDqStr:
    case EscState::JSSqStr:
    case EscState::JSRegexp: return tJSDelimited(c, s);
    case EscState::JSBlockCmt:
    case EscState::CSSBlockCmt: return tBlockCmt(c, s);
    case EscState::JSLineCmt:
    case EscState::CSSLineCmt: return tLineCmt(c, s);
    case EscState::CSS: return tCSS(c, s);
    case EscState::CSSDqStr:
    case EscState::CSSSqStr:
    case EscState::CSSDqURL:
    case EscState::CSSSqURL:
    case EscState::CSSURL: return tCSSStr(c, s);
    case EscState::Error: break;
  }
  return {c, s.size()};
}

TextStep contextAfterText(const EscapeContext& c, std::string_view s) {
  if (c.delim == Delim::None) {
    // The end tag of a special element wins over the script or style grammar. With var
    // a="x</script> the first step enters the string after 7 bytes, the second reads the x, and
    // the third stands at the end tag and returns to text although the string is still open.
    TextStep special = tSpecialTagEnd(c, s);
    // At the end tag itself: everything before it has been consumed.
    if (special.consumed == 0) return special;
    return stateTransition(c.state, c, s.substr(0, special.consumed));
  }

  // Inside an attribute value.
  std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                          : c.delim == Delim::SingleQuote ? "'"
                                                          : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // HTML parsers disagree about where such values end.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return errorStep(
          support::quote(s.substr(j, 1)) + " in unquoted attr: " + support::quote(s.substr(0, i)), s);
    }
  }
  if (i == s.size()) {
    // The value goes on past this text: read it decoded, so that character
    // references such as &quot; in an event handler count as what they stand for.
    EscapeContext cur = c;
    // Decoding is needed only if there is an "&"; otherwise the rules can read the text in place.
    if (s.find('&') == std::string_view::npos) {
      cur = contextAfterAllStateText(cur, s);
    } else {
      cur = contextAfterAllStateText(cur, unescapeHtml(s));
    }
    // Counts the raw bytes, whose number can differ from that of the decoded text the rules have
    // read.
    return {cur, s.size()};
  }
  Element element = c.element;
  // A script element whose type is not JavaScript holds no script.
  if (c.state == EscState::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
      !isJsMimeType(s.substr(0, i))) {
    // With no element the ">" of this tag leads to Text, so the content is read as HTML.
    element = Element::None;
  }
  // After an unquoted value the space or ">" is not consumed, because tTag must still see it.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  return {onlyState(EscState::Tag, element), i};
}

EscapeContext contextAfterAllText(EscapeContext c, std::string_view s) {
  while (!s.empty()) {
    TextStep step = contextAfterText(c, s);
    if (step.consumed == 0 && step.context == c) step.consumed = s.size();
    c = step.context;
    s.remove_prefix(std::min(step.consumed, s.size()));
  }
  return c;
}

// Moves a context that stands between two tokens to the one where the next token has begun: a name
// inside a tag, or an unquoted value after "=". Other contexts come back unchanged, so nudging
// twice gives the same as nudging once.
EscapeContext nudge(EscapeContext c) {
  switch (c.state) {
    case EscState::Tag: c.state = EscState::AttrName; break;
    case EscState::BeforeValue:
      c.state = valueStartStateOf(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrKind::None;
      break;
    case EscState::AfterName:
      c.state = EscState::AttrName;
      c.attr = AttrKind::None;
      break;
    default: break;
  }
  return c;
}

// Tries the cheapest agreement first: an error from either side, equality, a difference in one
// tolerated field, and last the nudged pair.
EscapeContext joinContexts(const EscapeContext& a, const EscapeContext& b, std::string_view keyword,
                           const std::function<std::string()>& nodePosition) {
  if (a.isError()) return a;
  if (b.isError()) return b;
  if (a == b) return a;

  EscapeContext c = a;
  // Copying one field from b and comparing the whole shows whether that field is the only
  // difference. Two URL branches ending before and after a "?" thus join as Unknown instead of
  // failing.
  c.urlPart = b.urlPart;
  if (c == b) {
    c.urlPart = UrlPart::Unknown;
    return c;
  }
  c = a;
  // The same test for the script context, begun again from a so that just one field may differ.
  // The Unknown it gives becomes an error only if a slash follows.
  c.jsCtx = b.jsCtx;
  if (c == b) {
    c.jsCtx = JsCtx::Unknown;
    return c;
  }
  // A nudged context may join an unnudged one, as in
  // <p title={{if .C}}{{.}}{{end}}, where one branch ends before the value.
  EscapeContext na = nudge(a), nb = nudge(b);
  if (!(na == a && nb == b)) {
    // Recurses at most once, as a nudged pair no longer changes when nudged.
    EscapeContext joined = joinContexts(na, nb, keyword, nodePosition);
    if (!joined.isError()) return joined;
  }
  auto err = std::make_shared<EscapeError>();
  // Built from a and b themselves, so the message names the contexts the branches ended in rather
  // than the nudged ones.
  err->description = "{{" + std::string(keyword) + "}} branches end in different contexts: " + toString(a) +
                     ", " + toString(b);
  err->nodePosition = nodePosition();
  return errorContext(std::move(err));
}

// Tells from the last token of `s` whether a following "/" divides or opens a regular expression.
// Trailing white space is ignored, and if nothing else is left the answer stays `preceding`.
JsCtx nextJsCtx(std::string_view s, JsCtx preceding) {
  for (;;) {
    if (!s.empty() && (isHtmlSpace(s.back()))) {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && (s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9"))) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  char last = s.back();
  size_t n = s.size();
  switch (last) {
    case '+':
    case '-': {
      // "++" and "--" end an operand; a single "+" or "-" is an operator.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == last) --start;
      // Counts the run of equal signs: "x++" has two, so the operand is complete and a slash
      // divides; "x+" has one and "x+++" three, so an operand is still due.
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    // "42." is a finished number; after any other dot the answer is Regexp.
    case '.': return (n != 1 && isAsciiDigit(s[n - 2])) ? JsCtx::DivOp : JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}': return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0) {
        unsigned char ch = s[j - 1];
        if (!(isAsciiAlnum(ch) || ch == '$' || ch == '_')) break;
        --j;
      }
      static constexpr std::array<std::string_view, 14> kRegexpPrecederKeywords = {
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      // The whole word is compared, so "return" precedes a regular expression but "myreturn" is an
      // operand. After ")" or a quote the word is empty, matches no keyword and gives DivOp.
      std::string_view word = s.substr(j);
      if (std::find(kRegexpPrecederKeywords.begin(), kRegexpPrecederKeywords.end(), word) !=
          kRegexpPrecederKeywords.end()) {
        return JsCtx::Regexp;
      }
      return JsCtx::DivOp;
    }
  }
}

bool isJsMimeType(std::string_view value) {
  // Parameters do not count: "text/javascript; charset=utf-8" is compared as "text/javascript".
  if (size_t semi = value.find(';'); semi != std::string_view::npos) value = value.substr(0, semi);
  value = trimUnicodeSpace(value);
  static constexpr std::array<std::string_view, 17> kJsTypes = {
      "application/ecmascript",   "application/javascript", "application/json",   "application/x-ecmascript",
      "application/x-javascript", "text/ecmascript",        "text/javascript",    "text/javascript1.0",
      "text/javascript1.1",       "text/javascript1.2",     "text/javascript1.3", "text/javascript1.4",
      "text/javascript1.5",       "text/jscript",           "text/livescript",    "text/x-ecmascript",
      "text/x-javascript"};
  // The list includes application/json, so the content of a JSON script element is read by the
  // script rules too.
  return std::find(kJsTypes.begin(), kJsTypes.end(), value) != kJsTypes.end();
}

// Copies the text with its escapes replaced. For "\41 b" the digits give 0x41, the space after
// them is swallowed, and the result is "Ab".
std::string decodeCssEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    out.append(s.substr(0, i));
    s.remove_prefix(i);
    if (s.size() < 2) break;  // a lone trailing backslash is dropped
    if (isHexDigit(s[1])) {
      // Up to six hex digits, then one optional white space character.
      size_t j = 2;
      while (j < s.size() && j < 7 && isHexDigit(s[j])) ++j;
      char32_t r = 0;
      for (size_t k = 1; k < j; ++k) {
        r = r * 16 + static_cast<char32_t>(support::hexDigitValue(s[k]));
      }
      // Six digits can exceed the last code point, so the final one is given back as plain text:
      // "\110000" becomes U+11000 followed by "0". One digit is enough, as five reach no higher
      // than 0xFFFFF.
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      support::appendRune(out, r);
      s.remove_prefix(j);
      // A carriage return with its line feed counts as the one white space character, so both go.
      if (s.starts_with("\r\n")) {
        s.remove_prefix(2);
      } else if (!s.empty() &&
                 (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == '\r')) {
        s.remove_prefix(1);
      }
    } else {
      // "\\" is a backslash, "\"" a quote: the escaped character itself.
      int size = 0;
      support::decodeRune(s.substr(1), size);
      // Takes at least one byte, so that the loop moves on even if no length is reported.
      if (size == 0) size = 1;
      out.append(s.substr(1, size));
      s.remove_prefix(1 + size);
    }
  }
  return out;
}

// Covers the tag's own states and plain attribute values. Values read as URL, script or style give
// false, so a caller must check the delimiter first, as stripTags does.
bool isInTagState(EscState s) {
  switch (s) {
    case EscState::Tag:
    case EscState::AttrName:
    case EscState::AfterName:
    case EscState::BeforeValue:
    case EscState::Attr: return true;
    default: return false;
  }
}

// Counts characters and not bytes, so the cut does not split a multi-byte character in an error
// message.
std::string quotePrefix(std::string_view s, size_t maxChars) {
  size_t end = 0;
  for (size_t n = 0; n < maxChars && end < s.size(); ++n) {
    int size = 0;
    support::decodeRune(s.substr(end), size);
    end += size > 0 ? static_cast<size_t>(size) : 1;
  }
  return support::quote(s.substr(0, end));
}

}  // namespace tmpl
