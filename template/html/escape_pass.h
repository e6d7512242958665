// The escaping pass of the HTML mode: reads a template as an HTML page,
// finds the context of every action, appends the escaping functions that make
// the action's output safe there, rewrites literal text, and gives every
// template invoked outside plain text a copy of its own under a derived name.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"
#include "template/html/context.h"
#include "template/parse/template_set.h"

namespace tmpl {

// Separates a template's name from the context fields in a derived name
// ("row" + separator + "stateAttr_delimDoubleQuote").
inline constexpr std::string_view kDerivedNameSeparator = "$htmlmode_";

// The derived name of template `name` invoked in context `c`: `name` itself
// in text, else the separator and the names of the fields that differ from
// the start context, in field order, joined by "_".
std::string derivedTemplateName(std::string_view name, const EscapeContext& c);

// Escapes the template `name` of `set` from the start context, together with
// every template it reaches. Only when the whole pass succeeds are its edits
// applied (derived templates entered, pipelines extended, invocations
// renamed, texts replaced); on failure nothing changes and the error (with
// `name` recorded) is returned. The caller serialises passes over one set.
EscapeErrorPtr escapeTemplateInSet(TemplateSet& set, std::string_view name);

}  // namespace tmpl
