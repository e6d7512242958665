// The escaper for values placed in JavaScript expressions: the value as JSON.
#pragma once

#include <span>
#include <string>

#include "template/exec/value.h"

namespace tmpl {

// JavaScript content passes unchanged and JavaScript-string content is put in
// double quotes. Otherwise a single argument is encoded as JSON (by its own
// JSON encoding operation if it has one; a value with a "String" operation as
// that text), several arguments as the JSON string of their printed and
// joined text. The JSON is then made safe for an expression (finishJsValue);
// a value that cannot be encoded gives " /* <error> */null ".
std::string escapeJsValue(std::span<const Value> args);

}  // namespace tmpl
