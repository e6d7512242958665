// How template text moves the HTML escaping context: one step of the HTML,
// attribute, JavaScript, CSS and URL grammars at a time, plus the context
// operations the escaping pass needs around actions and branches.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "template/html/context.h"

namespace tmpl {

// The context after a step and the number of bytes of text it consumed.
struct TextStep {
  EscapeContext context;
  size_t consumed = 0;
};

// One step over `text` from `c`, as the escaping pass reads template text:
// outside attribute values the end tag of a script, style, textarea or title
// element is looked for first; inside a value, the value's end is found and
// an unfinished value is read with its character references decoded.
TextStep contextAfterText(const EscapeContext& c, std::string_view text);

// One step of the rule of `state` alone (no special end tag or attribute
// value handling), `c` supplying the other fields.
TextStep stateTransition(EscState state, const EscapeContext& c, std::string_view text);

// The context after all of `text`, by repeated steps.
EscapeContext contextAfterAllText(EscapeContext c, std::string_view text);

// The context in which an action's output is inserted: a tag becomes an
// attribute name, an attribute without a value yet gets an unquoted value.
EscapeContext nudge(EscapeContext c);

// The context after two branches. `keyword` is "if", "range" or "with";
// `nodePosition` gives the branch node's "source:line:col" for the error that
// two irreconcilable contexts give (called only then).
EscapeContext joinContexts(const EscapeContext& a, const EscapeContext& b, std::string_view keyword,
                           const std::function<std::string()>& nodePosition);

// The slash context after JavaScript text that precedes it.
JsCtx nextJsCtx(std::string_view text, JsCtx preceding);

// Whether a script element's type attribute value names a JavaScript (or
// JSON) type; parameters after ";" are ignored.
bool isJsMimeType(std::string_view value);

// Offset of the first end tag of `element` ("</" + name in any letter case,
// then ">", blank, tab, line feed, form feed or "/"), or npos.
size_t indexOfSpecialEndTag(std::string_view text, Element element);

// CSS text with its backslash escapes decoded.
std::string decodeCssEscapes(std::string_view text);

// Whether `s` is a state inside a tag (name, attributes, before a value, value).
bool isInTagState(EscState s);

// `s` in the %.Nq form: the first `maxChars` characters, double-quoted.
std::string quotePrefix(std::string_view s, size_t maxChars);

}  // namespace tmpl
