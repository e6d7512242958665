// Execution of parsed templates: runs a template with a data value and
// sends the output to a writer as execution reaches each text and each
// printed value.
//
// Execution runs the compiled form of the set (program.h); a caller that
// executes an unchanging set many times compiles it once with
// Program::compile and executes the program. The tree walk that the
// compiled form is checked against stays available as executeTreeWalk.
//
// An execution keeps all changing state to itself and only reads the set,
// so one set may be executed by many threads or tasks at once. Deep
// recursion (templates that invoke templates) continues on fresh stack
// segments, so it is safe on small task stacks; invocations deeper than
// kMaxTemplateDepth fail with an error.
#pragma once

#include <string_view>

#include "support/result.h"
#include "template/exec/functions.h"
#include "template/parse/template_set.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"

namespace tmpl {

inline constexpr int kMaxTemplateDepth = 100000;

// Executes the template `name` of `set` with `data` as dot and "$".
// Functions are looked up among the built-ins first, then in `extra` (the
// HTML mode's escapers, for instance). Returns the first error:
//   "template: <source>:<line>:<col>: executing \"<name>\" at <<node>>: <message>"
// for an error at a node; "template: <name>: \"<name>\" is an incomplete or
// empty template" for a template without a tree; "template: no template
// \"<name>\" associated with template \"<set>\"" for a name the set lacks;
// and a writer's error
// unchanged. Output written before an error stays written.
support::Status execute(const TemplateSet& set, std::string_view name, Writer& out, const Value& data,
                        const FunctionTable* extra = nullptr);

// Executes the set's own template.
support::Status execute(const TemplateSet& set, Writer& out, const Value& data,
                        const FunctionTable* extra = nullptr);

// The same execution by walking the trees, node by node.
support::Status executeTreeWalk(const TemplateSet& set, std::string_view name, Writer& out, const Value& data,
                                const FunctionTable* extra = nullptr);

}  // namespace tmpl
