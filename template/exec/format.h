// Printing of template values: the printed form that actions write, the
// joining of the "print" and "println" built-ins, and printf-style
// formatting over values. Everything appends to a caller's string, so the
// hot path (one printed action value per request) needs no allocation of its
// own for strings, booleans and numbers.
//
// Printed forms (%v): no value "<no value>"; strings as their bytes; "true" /
// "false"; integers in decimal; floats in the shortest form that reads back
// to the same value (exponent form below 1e-4 and from 1e+06 up); complex
// numbers "(1+2i)"; nil references, functions, channels and interface slots
// "<nil>"; references followed to their targets; lists "[a b]"; maps
// "map[k:v k:v]" in sorted key order; records "{a b}" ("{Name:a Other:b}"
// under %+v); values with an "Error" or "String" operation print its text
// (under v s q x X).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "template/exec/value.h"

namespace tmpl {

// Appends the printed form of an action's value. Returns false, writing
// nothing, for a function or channel (after following references): those
// cannot be printed, and the caller reports "can't print %s of type %s"
// with the node and followReferences(v).typeName().
bool appendPrinted(std::string& out, const Value& v);

// "print": the printed forms, with a blank between two operands when
// neither is a string.
void appendSprint(std::string& out, std::span<const Value> args);
std::string sprint(std::span<const Value> args);

// "println": the printed forms separated by blanks, then a line feed.
void appendSprintln(std::string& out, std::span<const Value> args);
std::string sprintln(std::span<const Value> args);

// "printf": the format with its directives applied to the arguments; a
// directive that does not fit writes a "%!" marker ("%!d(string=hi)",
// "%!d(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)", "%!z(int=1)").
void appendSprintf(std::string& out, std::string_view format, std::span<const Value> args);
// The same through a plan made for the format and args.size() (see
// FormatPlan in format_directives.h).
void appendSprintfPlanned(std::string& out, const class FormatPlan& plan, std::span<const Value> args);
std::string sprintf(std::string_view format, std::span<const Value> args);

}  // namespace tmpl
