// The position in the HTML grammar reached after some template text: the
// context in which the escaping pass decides how an action's output must be
// escaped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tmpl {

// The fixed word that begins every escaping error text.
inline constexpr std::string_view kEscapeErrorPrefix = "htmlmode";

enum class EscState : std::uint8_t {
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  RCDATA,
  Attr,
  URL,
  JS,
  JSDqStr,
  JSSqStr,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Error,
};

// How the current attribute value ends.
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };

// Where inside a URL the text stands.
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };

// What a "/" would start in JavaScript.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL };

enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

// An escaping error. Its text depends on how much is known of where it
// happened: a node's position, a template name and line, or nothing.
struct EscapeError {
  std::string description;
  std::string templateName;  // "" while unknown
  int line = 0;              // 0 while unknown
  std::string nodePosition;  // "source:line:col" of the node at fault, or ""

  std::string text() const;
};

using EscapeErrorPtr = std::shared_ptr<const EscapeError>;

// Makes an error with only a description (the pass fills in the rest).
EscapeErrorPtr makeEscapeError(std::string description);

struct EscapeContext {
  EscState state = EscState::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  EscapeErrorPtr err;  // set exactly when state is EscState::Error

  // Errors compare by identity: two contexts carrying the same error object.
  friend bool operator==(const EscapeContext&, const EscapeContext&) = default;

  bool isError() const { return state == EscState::Error; }
};

EscapeContext errorContext(EscapeErrorPtr err);
EscapeContext errorContext(std::string description);

std::string_view name(EscState s);
std::string_view name(Delim d);
std::string_view name(UrlPart p);
std::string_view name(JsCtx j);
std::string_view name(AttrKind a);
std::string_view name(Element e);

bool isCommentState(EscState s);

// "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}",
// the error printed through its text.
std::string toString(const EscapeContext& c);

}  // namespace tmpl
