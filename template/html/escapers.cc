#include "template/html/escapers.h"

#include <array>
#include <charconv>
#include <span>
#include <utility>

#include "template/html/escape_args.h"
#include "template/html/escape_attr.h"
#include "template/html/escape_css.h"
#include "template/html/escape_html.h"
#include "template/html/escape_js.h"
#include "template/html/escape_js_value.h"
#include "template/html/escape_url.h"
#include "template/html/failsafe.h"
#include "template/html/json_encode.h"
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

// Each escaper on a text of a known content kind (what EscaperText takes
// from the call arguments); the JS value escaper encodes the value itself
// and is not among them.
std::string escapeOfKind(HtmlEscaper escaper, std::string_view text, ContentKind kind) {
  switch (escaper) {
    case HtmlEscaper::HtmlText:
      if (kind == ContentKind::HTML) return std::string(text);
      return escapeHtml(text);
    case HtmlEscaper::Rcdata:
      if (kind == ContentKind::HTML) return normalizeHtml(text);
      return escapeHtml(text);
    case HtmlEscaper::Attr:
      if (kind == ContentKind::HTML) return normalizeHtml(stripTags(text));
      return escapeHtml(text);
    case HtmlEscaper::AttrUnquoted: {
      std::string out =
          kind == ContentKind::HTML ? normalizeHtmlUnquoted(stripTags(text)) : escapeHtmlUnquoted(text);
      // An empty unquoted value would let the browser read the text after it
      // (the next attribute) as this attribute's value.
      if (out.empty()) return std::string(kFilterFailsafe);
      return out;
    }
    case HtmlEscaper::AttrName:
      if (kind == ContentKind::HTMLAttr) return std::string(text);
      return filterHtmlAttrName(text);
    case HtmlEscaper::Comment: return std::string();
    case HtmlEscaper::Css: return escapeCss(text);
    case HtmlEscaper::CssValue:
      if (kind == ContentKind::CSS) return std::string(text);
      return filterCssValue(text);
    case HtmlEscaper::JsValue: break;
    case HtmlEscaper::JsString:
      if (kind == ContentKind::JSStr) return normalizeJsString(text);
      return escapeJsString(text);
    case HtmlEscaper::JsRegexp: return escapeJsRegexp(text);
    case HtmlEscaper::UrlFilter:
      if (kind == ContentKind::URL) return std::string(text);
      return filterUrl(text);
    case HtmlEscaper::UrlNormalizer: return normalizeUrl(text);
    case HtmlEscaper::UrlEscaper:
      // A URL the host vouches for keeps its structure.
      if (kind == ContentKind::URL) return normalizeUrl(text);
      return escapeUrl(text);
  }
  return std::string();
}

// Escapers that leave ASCII letters and digits as they are, whatever stands
// around them, so that a non-empty text of nothing else comes out unchanged.
constexpr bool keepsLettersAndDigits(HtmlEscaper escaper) {
  return escaper == HtmlEscaper::Css || escaper == HtmlEscaper::JsString || escaper == HtmlEscaper::JsRegexp ||
         escaper == HtmlEscaper::UrlFilter || escaper == HtmlEscaper::UrlNormalizer ||
         escaper == HtmlEscaper::UrlEscaper;
}

bool onlyLettersAndDigits(std::string_view text) {
  for (char c : text) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return !text.empty();
}

// The direct form of each escaper for one plain string argument (see
// Function::TextTransform).
template <HtmlEscaper escaper>
bool escapePlainText(std::string_view text, std::string& out) {
  if constexpr (escaper == HtmlEscaper::JsValue) {
    // A JSON string needs no finishing: it starts and ends with a quote
    // (no padding), and it holds U+2028 and U+2029 escaped already.
    appendJsonString(out, text);
    return true;
  } else if constexpr (escaper == HtmlEscaper::HtmlText || escaper == HtmlEscaper::Rcdata ||
                       escaper == HtmlEscaper::Attr) {
    return appendEscapedHtmlIfChanged(out, text);
  } else if constexpr (escaper == HtmlEscaper::AttrUnquoted) {
    if (appendEscapedHtmlUnquotedIfChanged(out, text)) return true;
    if (!text.empty()) return false;
    out += kFilterFailsafe;
    return true;
  } else if constexpr (escaper == HtmlEscaper::Comment) {
    return !text.empty();  // the empty text
  } else {
    if constexpr (keepsLettersAndDigits(escaper)) {
      if (onlyLettersAndDigits(text)) return false;
    }
    std::string escaped = escapeOfKind(escaper, text, ContentKind::Plain);
    if (escaped == text) return false;
    out += escaped;
    return true;
  }
}

template <std::size_t... I>
constexpr std::array<Function::TextTransform, kHtmlEscaperCount> plainTextTransforms(
    std::index_sequence<I...>) {
  return {&escapePlainText<static_cast<HtmlEscaper>(I)>...};
}

constexpr auto kPlainTextTransforms = plainTextTransforms(std::make_index_sequence<kHtmlEscaperCount>());

// The JS value escaper on one integer without operations: its JSON is its
// decimal form, which ends in a digit and so is set apart by blanks.
bool quickJsValueOfInteger(std::span<const Value> args, Value& out) {
  if (args.size() != 1 || args[0].kind() != Kind::Int || !args[0].type()->methods().empty()) return false;
  char text[24] = {' '};
  char* end = std::to_chars(text + 1, text + sizeof text - 1, args[0].asInt()).ptr;
  *end++ = ' ';
  out = Value::string(std::string(text, end));
  return true;
}

using EscaperFunctions = std::array<FunctionPtr, kHtmlEscaperCount>;

// The function values, made once and shared by every table that holds them.
const EscaperFunctions& escaperFunctions() {
  static const EscaperFunctions functions = [] {
    EscaperFunctions made;
    for (int i = 0; i < kHtmlEscaperCount; ++i) {
      const auto escaper = static_cast<HtmlEscaper>(i);
      auto function = makeVariadicAnyFunction(
          std::string(kNames[i]), Type::stringType(), false,
          [escaper](std::span<const Value> args) -> support::Result<Value> {
            return Value::string(applyHtmlEscaper(escaper, args));
          },
          // All but the JS value escaper work on the printed form of a
          // non-string (EscaperText); that one encodes the value itself.
          kPlainTextTransforms[i], escaper != HtmlEscaper::JsValue, true);
      if (escaper == HtmlEscaper::JsValue) function->setQuickCall(quickJsValueOfInteger);
      made[i] = std::move(function);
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
  if (escaper == HtmlEscaper::JsValue) return escapeJsValue(args);
  EscaperText t(args);
  return escapeOfKind(escaper, t.text(), t.kind());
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
