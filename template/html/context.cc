/*
 * Builds escaping errors and the contexts that carry them, and turns contexts into readable text.
 * Enum values are printed by using them as indexes into name tables, so each table must follow the
 * declaration order of its enum. An error travels as a shared pointer to a constant object inside
 * a context, and its text is put together only when asked for.
 */
#include "template/html/context.h"

#include <array>

namespace tmpl {
namespace {

// Indexed by EscState: CSS has the value 15 and finds "stateCSS" at index 15. A state added in the
// middle of the enum needs its name at the same place here. With the size written out, a forgotten
// name would compile and leave an empty string at the end.
constexpr std::array<std::string_view, 24> kStateNames = {
    "stateText",    "stateTag",         "stateAttrName",   "stateAfterName",  "stateBeforeValue",
    "stateHTMLCmt", "stateRCDATA",      "stateAttr",       "stateURL",        "stateJS",
    "stateJSDqStr", "stateJSSqStr",     "stateJSRegexp",   "stateJSBlockCmt", "stateJSLineCmt",
    "stateCSS",     "stateCSSDqStr",    "stateCSSSqStr",   "stateCSSDqURL",   "stateCSSSqURL",
    "stateCSSURL",  "stateCSSBlockCmt", "stateCSSLineCmt", "stateError",
};
constexpr std::array<std::string_view, 4> kDelimNames = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                                         "delimSpaceOrTagEnd"};
constexpr std::array<std::string_view, 4> kUrlPartNames = {"urlPartNone", "urlPartPreQuery",
                                                           "urlPartQueryOrFrag", "urlPartUnknown"};
constexpr std::array<std::string_view, 3> kJsCtxNames = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::array<std::string_view, 5> kAttrNames = {"attrNone", "attrScript", "attrScriptType",
                                                        "attrStyle", "attrURL"};
constexpr std::array<std::string_view, 5> kElementNames = {"elementNone", "elementScript", "elementStyle",
                                                           "elementTextarea", "elementTitle"};

}  // namespace

std::string EscapeError::text() const {
  std::string out(kEscapeErrorPrefix);
  // A node position already holds its source and line, so the template name and line are left out.
  if (!nodePosition.empty()) {
    out += ':';
    out += nodePosition;
  } else if (line != 0) {
    out += ':';
    out += templateName;
    out += ':';
    out += std::to_string(line);
  } else if (!templateName.empty()) {
    out += ':';
    out += templateName;
  }
  out += ": ";
  out += description;
  return out;
}

// Each call creates a separate object, so contexts built from two calls differ even when the
// descriptions are equal.
EscapeErrorPtr makeEscapeError(std::string description) {
  auto e = std::make_shared<EscapeError>();
  e->description = std::move(description);
  return e;
}

// Sets the state and the error together, which keeps the rule that one is present exactly when the
// other is; `err` must therefore not be null. The other fields keep their defaults, so contexts
// sharing one error object compare equal.
EscapeContext errorContext(EscapeErrorPtr err) {
  EscapeContext c;
  c.state = EscState::Error;
  c.err = std::move(err);
  return c;
}

EscapeContext errorContext(std::string description) {
  return errorContext(makeEscapeError(std::move(description)));
}

// The index is not checked here or in the overloads below, so the value must be a declared
// enumerator.
std::string_view name(EscState s) { return kStateNames[static_cast<size_t>(s)]; }
std::string_view name(Delim d) { return kDelimNames[static_cast<size_t>(d)]; }
std::string_view name(UrlPart p) { return kUrlPartNames[static_cast<size_t>(p)]; }
std::string_view name(JsCtx j) { return kJsCtxNames[static_cast<size_t>(j)]; }
std::string_view name(AttrKind a) { return kAttrNames[static_cast<size_t>(a)]; }
std::string_view name(Element e) { return kElementNames[static_cast<size_t>(e)]; }

bool isCommentState(EscState s) {
  switch (s) {
    case EscState::HTMLCmt:
    case EscState::JSBlockCmt:
    case EscState::JSLineCmt:
    case EscState::CSSBlockCmt:
    case EscState::CSSLineCmt: return true;
    default: return false;
  }
}

std::string toString(const EscapeContext& c) {
  std::string out = "{";
  // Each part brings its own trailing space, which also separates the last name from the error
  // text.
  for (std::string_view part :
       {name(c.state), name(c.delim), name(c.urlPart), name(c.jsCtx), name(c.attr), name(c.element)}) {
    out += part;
    out += ' ';
  }
  out += c.err ? c.err->text() : "<nil>";
  out += '}';
  return out;
}

}  // namespace tmpl
