// JSON text of template values and host data, for values placed in
// JavaScript. The output is plain JSON that is also safe inside an HTML
// script element: "<", ">" and "&" in strings are written as \u003c, \u003e
// and \u0026, and U+2028/U+2029 as \u2028/\u2029.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"
#include "template/exec/value.h"

namespace tmpl {

// The operation by which a host type supplies its own JSON text: declared
// without parameters, returning a string (or a string and an error). Its
// text must be one JSON value; it is checked and written without
// insignificant white space.
inline constexpr std::string_view kJsonEncodingOperation = "EncodeJSON";

// Encodes `v`:
// - no value, nil references, nil interface slots, nil lists and nil maps:
//   null; booleans: true/false; integers in decimal;
// - floats in the shortest form that reads back to the same value, in
//   exponent form below 1e-6 and from 1e21 up (1e-7, 1e+21); NaN and the
//   infinities cannot be encoded;
// - strings (of any string type) as string literals: backslash escapes for
//   '"' and '\\', \n \r \t, \u00xx (lower-case) for other control
//   characters and for < > &, \u2028 and \u2029, and \ufffd for each byte
//   that is not UTF-8;
// - lists and arrays as arrays; maps with string or integer keys as objects
//   in byte order of the key texts; records as objects of their exported
//   fields in declaration order; references as their targets;
// - a value with the JSON encoding operation by that operation.
// Complex numbers, functions, channels and maps with other keys cannot be
// encoded: the error is "json: unsupported type: " and the type name.
// Nesting depth is limited only by memory; the encoder does not recurse.
support::Result<std::string> encodeJson(const Value& v);

// Appends `s` as a JSON string literal (the rules above).
void appendJsonString(std::string& out, std::string_view s);

}  // namespace tmpl
