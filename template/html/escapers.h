// The fourteen escaping functions of the HTML mode as template functions.
//
// The escaping pass appends these to the pipelines of printing actions; they
// are called like any other function, with the pipeline's value (or an
// author's "html"/"urlquery" result) as argument, and return a string. Each
// takes any number of values: a single text argument (references followed)
// is used as it is and keeps its content kind; anything else is printed and
// joined as the "print" built-in does, giving plain text.
//
// The functions live under reserved names that start with "_html_esc_".
// These are valid identifiers, so they can stand in a pipeline and appear in
// execution error messages, but they are not built-ins, so the parser
// refuses them in templates written by authors ("function ... not defined").
//
//   name                        inserted for               result
//   _html_esc_text              text                       HTML content passes; else HTML table
//   _html_esc_rcdata            title/textarea content     HTML content normalized; else HTML table
//   _html_esc_attr              quoted attribute values    HTML content: tags stripped, normalized
//   _html_esc_attr_unquoted     unquoted attribute values  no-space table; empty value "ZgotmplZ"
//   _html_esc_attr_name         attribute names            plain lower-case names, else "ZgotmplZ"
//   _html_esc_comment           comments                   always empty
//   _html_esc_css               CSS strings                CSS table with separating blanks
//   _html_esc_css_value         CSS outside strings        CSS content passes; else filtered
//   _html_esc_js_value          JavaScript expressions     JSON of the value
//   _html_esc_js_string         JavaScript string literals JS string table
//   _html_esc_js_regexp         JavaScript regexps         JS regexp table, "(?:)" when empty
//   _html_esc_url_filter        start of a URL             URL content passes; unsafe schemes "#ZgotmplZ"
//   _html_esc_url_normalizer    URL before '?' or '#'      percent-encoding keeping reserved characters
//   _html_esc_url_escaper       URL query or fragment      percent-encoding of all but unreserved
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "template/exec/functions.h"
#include "template/exec/value.h"

namespace tmpl {

enum class HtmlEscaper {
  HtmlText,
  Rcdata,
  Attr,
  AttrUnquoted,
  AttrName,
  Comment,
  Css,
  CssValue,
  JsValue,
  JsString,
  JsRegexp,
  UrlFilter,
  UrlNormalizer,
  UrlEscaper,
};

inline constexpr int kHtmlEscaperCount = 14;

// The reserved function names, one per escaper.
inline constexpr std::string_view kHtmlTextEscaperName = "_html_esc_text";
inline constexpr std::string_view kRcdataEscaperName = "_html_esc_rcdata";
inline constexpr std::string_view kAttrEscaperName = "_html_esc_attr";
inline constexpr std::string_view kAttrUnquotedEscaperName = "_html_esc_attr_unquoted";
inline constexpr std::string_view kAttrNameFilterName = "_html_esc_attr_name";
inline constexpr std::string_view kCommentEscaperName = "_html_esc_comment";
inline constexpr std::string_view kCssEscaperName = "_html_esc_css";
inline constexpr std::string_view kCssValueFilterName = "_html_esc_css_value";
inline constexpr std::string_view kJsValueEscaperName = "_html_esc_js_value";
inline constexpr std::string_view kJsStringEscaperName = "_html_esc_js_string";
inline constexpr std::string_view kJsRegexpEscaperName = "_html_esc_js_regexp";
inline constexpr std::string_view kUrlFilterName = "_html_esc_url_filter";
inline constexpr std::string_view kUrlNormalizerName = "_html_esc_url_normalizer";
inline constexpr std::string_view kUrlEscaperName = "_html_esc_url_escaper";

// The reserved name of `escaper`.
std::string_view htmlEscaperName(HtmlEscaper escaper);

// True for names that start with the reserved prefix "_html_esc_".
bool isReservedHtmlEscaperName(std::string_view name);

// The escaper whose reserved name is `name`; false when there is none.
bool htmlEscaperByName(std::string_view name, HtmlEscaper& escaper);

// Applies `escaper` to call arguments.
std::string applyHtmlEscaper(HtmlEscaper escaper, std::span<const Value> args);

// The fourteen functions under their reserved names, built once and shared
// (read-only) by every execution. Each takes any number of values of any type
// and returns one string; none returns an error.
const FunctionTable& htmlEscaperFunctions();

// Adds the fourteen functions to `table`.
void addHtmlEscapers(FunctionTable& table);

}  // namespace tmpl
