// Escaping of text for JavaScript string literals and regular expression
// literals, and the final touches that make an encoded JSON value safe to
// place in a JavaScript expression.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// For JavaScript string literals: NUL becomes "\0" ("\x00" before a digit,
// where "\0" would read as an octal escape), tab "\t", line feed "\n",
// vertical tab "\x0b", form feed "\f", carriage return "\r", '"' "\x22",
// '&' "\x26", '\'' "\x27", '+' "\x2b", '/' "\/", '<' "\x3c", '>' "\x3e",
// backslash "\\", U+2028 "\u2028" and U+2029 "\u2029". The normalizing form
// keeps backslashes, for text that is already a string literal's content.
std::string escapeJsString(std::string_view text);
std::string normalizeJsString(std::string_view text);

// As escapeJsString, and the regular expression operators
// $ ( ) * - . ? [ ] ^ { | } get a backslash. An empty result is "(?:)", so
// that an empty value between two slashes cannot start a line comment.
std::string escapeJsRegexp(std::string_view text);

// Makes the JSON text `json` safe inside an expression: U+2028 and U+2029
// become "\u2028" and "\u2029"; when it begins or ends with an ASCII letter,
// digit, '$' or '_' it gets a blank on both sides, so that it cannot run into
// a neighbouring keyword or number; an empty text is " null ".
std::string finishJsValue(std::string_view json);

// The text that stands for a value that could not be encoded: the error
// inside a block comment followed by null, " /* <error> */null ". The error
// text cannot end the comment ("*/" becomes "* /") or the script element
// ("</script" becomes "\x3C/script", "<!--" becomes "\x3C!--").
std::string jsValueEncodingFailure(std::string_view errorText);

}  // namespace tmpl
