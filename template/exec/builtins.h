// The built-in functions every template can call: and, or, not, len, index,
// call, print, printf, println, html, js, urlquery, eq, ne, lt, le, gt, ge.
//
// Their parameters take any value ("index", "call" and the comparisons
// look at the values themselves); argument conversion and arity checks are
// done by execution before the call. Errors they return are reported by
// execution as "error calling <name>: <text>".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/result.h"
#include "template/exec/functions.h"
#include "template/exec/value.h"

namespace tmpl {

// The table of built-ins, built once.
const FunctionTable& builtinFunctions();

// Converts `value` for a parameter of type `paramType` as "call" and the
// map keys of "index" do: a nil (no value, nil interface slot) becomes the
// zero value of a type that can be nil; identical types pass; integers
// convert between integer types. Errors: "value is nil; should be of type
// %s", "value has type %s; should be %s".
support::Result<Value> prepareArgument(const Value& value, const Type* paramType);

// The text "html", "js" and "urlquery" work on: a single plain string
// itself, else the arguments printed as "print" does (no value and nil
// interface slots as "<no value>").
std::string escaperArgumentText(std::span<const Value> args);

// Two of the three escapers on a text; "html" is support::htmlEscaped.
std::string jsEscapeString(std::string_view s);
std::string urlQueryEscapeString(std::string_view s);

}  // namespace tmpl
