/*
 * Turns a call's arguments into one escaped string for a chosen escaper, and wraps that dispatch
 * as template functions. Most escapers gather the arguments in an EscaperText and branch on its
 * content kind: text marked with the fitting kind gets a lighter treatment than plain text. Names,
 * enum values and function objects are tied together by position, so their orders must agree. The
 * function objects and the shared table are built on first use and reused afterwards.
 */
#include "template/html/escapers.h"

#include <array>

#include "template/html/escape_args.h"
#include "template/html/escape_attr.h"
#include "template/html/escape_css.h"
#include "template/html/escape_html.h"
#include "template/html/escape_js.h"
#include "template/html/escape_js_value.h"
#include "template/html/escape_url.h"
#include "template/html/failsafe.h"
#include "template/html/strip_tags.h"

namespace tmpl {
namespace {

// The reserved-name test looks at this prefix alone, so a new escaper name must start with it.
constexpr std::string_view kReservedPrefix = "_html_esc_";

// Indexed by the enum value: entry 7 must name HtmlEscaper::CssValue, the eighth enumerator. A
// swapped entry would bind a name to another escaper's behaviour, and a missing one would still
// compile and leave an empty name.
constexpr std::array<std::string_view, kHtmlEscaperCount> kNames = {
    kHtmlTextEscaperName, kRcdataEscaperName,   kAttrEscaperName,     kAttrUnquotedEscaperName,
    kAttrNameFilterName,  kCommentEscaperName,  kCssEscaperName,      kCssValueFilterName,
    kJsValueEscaperName,  kJsStringEscaperName, kJsRegexpEscaperName, kUrlFilterName,
    kUrlNormalizerName,   kUrlEscaperName,
};

std::string escapeText(std::span<const Value> args) {
  EscaperText t(args);
  if (t.kind() == ContentKind::HTML) return std::string(t.text());
  return escapeHtml(t.text());
}

// Unlike in escapeText, HTML content does not pass unchanged, because a "</title>" or
// "</textarea>" in it would close the element around it.
std::string escapeRcdata(std::span<const Value> args) {
  EscaperText t(args);
  if (t.kind() == ContentKind::HTML) return normalizeHtml(t.text());
  return escapeHtml(t.text());
}

// Markup has no meaning inside an attribute value, so tags are removed first and what remains is
// normalized.
std::string escapeAttr(std::span<const Value> args) {
  EscaperText t(args);
  if (t.kind() == ContentKind::HTML) return normalizeHtml(stripTags(t.text()));
  return escapeHtml(t.text());
}

std::string escapeAttrUnquoted(std::span<const Value> args) {
  EscaperText t(args);
  // HTML content made of tags alone may have nothing left after stripping, so emptiness is tested
  // on the result and not on the input.
  std::string out = t.kind() == ContentKind::HTML ? normalizeHtmlUnquoted(stripTags(t.text()))
                                                  : escapeHtmlUnquoted(t.text());
  // An empty unquoted value would let the browser read the text after it
  // (the next attribute) as this attribute's value.
  if (out.empty()) return std::string(kFilterFailsafe);
  return out;
}

std::string filterAttrName(std::span<const Value> args) {
  EscaperText t(args);
  if (t.kind() == ContentKind::HTMLAttr) return std::string(t.text());
  return filterHtmlAttrName(t.text());
}

// The arguments are not even converted to text, so nothing of them can reach the page.
std::string escapeComment(std::span<const Value>) { return std::string(); }

// There is no exemption for CSS content, since a quote in it could end the surrounding string.
std::string escapeCssString(std::span<const Value> args) {
  EscaperText t(args);
  return escapeCss(t.text());
}

std::string filterCss(std::span<const Value> args) {
  EscaperText t(args);
  if (t.kind() == ContentKind::CSS) return std::string(t.text());
  return filterCssValue(t.text());
}

std::string escapeJsStringLiteral(std::span<const Value> args) {
  EscaperText t(args);
  if (t.kind() == ContentKind::JSStr) return normalizeJsString(t.text());
  return escapeJsString(t.text());
}

std::string escapeJsRegexpLiteral(std::span<const Value> args) {
  EscaperText t(args);
  return escapeJsRegexp(t.text());
}

// URL content skips the scheme check altogether. No percent-encoding happens on either path.
std::string filterUrlStart(std::span<const Value> args) {
  EscaperText t(args);
  if (t.kind() == ContentKind::URL) return std::string(t.text());
  return filterUrl(t.text());
}

// The content kind does not matter, because existing escapes are kept: "%20" stays "%20", and a
// second run changes nothing.
std::string normalizeUrlText(std::span<const Value> args) {
  EscaperText t(args);
  return normalizeUrl(t.text());
}

// For "a=b&c", URL content stays "a=b&c" while plain text becomes "a%3db%26c" and so remains a
// single query value.
std::string escapeUrlText(std::span<const Value> args) {
  EscaperText t(args);
  // A URL the host vouches for keeps its structure.
  if (t.kind() == ContentKind::URL) return normalizeUrl(t.text());
  return escapeUrl(t.text());
}

using EscaperFunctions = std::array<FunctionPtr, kHtmlEscaperCount>;

// The function values, made once and shared by every table that holds them.
const EscaperFunctions& escaperFunctions() {
  static const EscaperFunctions functions = [] {
    EscaperFunctions made;
    for (int i = 0; i < kHtmlEscaperCount; ++i) {
      const auto escaper = static_cast<HtmlEscaper>(i);
      // The enum value is captured by copy, as the loop variable is gone when the function is
      // called. The name comes from the same index, which keeps name and behaviour paired.
      made[i] = makeVariadicAnyFunction(std::string(kNames[i]), Type::stringType(), false,
                                        [escaper](std::span<const Value> args) -> support::Result<Value> {
                                          return Value::string(applyHtmlEscaper(escaper, args));
                                        });
    }
    return made;
  }();
  return functions;
}

}  // namespace

// The argument must be one of the declared enumerators, since it indexes the array without a range
// check.
std::string_view htmlEscaperName(HtmlEscaper escaper) { return kNames[static_cast<int>(escaper)]; }

bool isReservedHtmlEscaperName(std::string_view name) { return name.starts_with(kReservedPrefix); }

// On failure `escaper` keeps its old value, so callers must test the result before using it.
bool htmlEscaperByName(std::string_view name, HtmlEscaper& escaper) {
  for (int i = 0; i < kHtmlEscaperCount; ++i) {
    if (kNames[i] == name) {
      escaper = static_cast<HtmlEscaper>(i);
      return true;
    }
  }
  return false;
}

std::string applyHtmlEscaper(HtmlEscaper escaper, std::span<const Value> args) {
  // There is no default case, so a compiler can warn when a new enumerator is not handled here.
  switch (escaper) {
    case HtmlEscaper::HtmlText: return escapeText(args);
    case HtmlEscaper::Rcdata: return escapeRcdata(args);
    case HtmlEscaper::Attr: return escapeAttr(args);
    case HtmlEscaper::AttrUnquoted: return escapeAttrUnquoted(args);
    case HtmlEscaper::AttrName: return filterAttrName(args);
    case HtmlEscaper::Comment: return escapeComment(args);
    case HtmlEscaper::Css: return escapeCssString(args);
    case HtmlEscaper::CssValue: return filterCss(args);
    case HtmlEscaper::JsValue: return escapeJsValue(args);
    case HtmlEscaper::JsString: return escapeJsStringLiteral(args);
    case HtmlEscaper::JsRegexp: return escapeJsRegexpLiteral(args);
    case HtmlEscaper::UrlFilter: return filterUrlStart(args);
    case HtmlEscaper::UrlNormalizer: return normalizeUrlText(args);
    case HtmlEscaper::UrlEscaper: return escapeUrlText(args);
  }
  // Reached only for a value outside the enumerators.
  return std::string();
}

const FunctionTable& htmlEscaperFunctions() {
  static const FunctionTable table = [] {
    FunctionTable made;
    addHtmlEscapers(made);
    return made;
  }();
  return table;
}

void addHtmlEscapers(FunctionTable& table) {
  for (const FunctionPtr& function : escaperFunctions()) table.add(function);
}

}  // namespace tmpl
