// The fourteen escaping functions as templates call them: looked up under
// their reserved names and invoked with values (plain, typed and host data).
#include "template/html/escapers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/parse/builtin_names.h"
#include "template/exec/functions.h"

namespace tmpl {
namespace {

using namespace std::string_literals;

// Pass an ""s literal for text that holds a NUL, since a plain char pointer would end the string
// there.
Value str(std::string s) { return Value::string(std::move(s)); }
Value typed(std::string s, ContentKind kind) { return Value::content(std::move(s), kind); }
Value integer(std::int64_t i) { return Value::integer(i); }

// A record type with a "String" operation that prints "<Point>".
const Type* pointType() {
  // The static initialiser runs once, so every call hands back the same Type pointer. The
  // operation is attached before the pointer leaves the lambda, so no value can carry the type
  // without it.
  static const Type* t = [] {
    Type& type = Type::record("Point", {{"X", Type::intType()}});
    // The printed text is fixed and holds angle brackets, so a row shows both that the operation
    // was used and whether its result was escaped.
    type.addMethod(
        makeFunction("String", {}, Type::stringType(),
                     [](std::span<const Value>) -> support::Result<Value> { return str("<Point>"); }));
    return &type;
  }();
  return t;
}

// X is 1, but the rows expect "<Point>" in escaped form: the operation takes precedence over
// printing the fields.
Value point() { return Value::record(pointType(), {integer(1)}); }

// One call and its exact result. The arguments stand in call order, and expected may also be one
// of the parenthesised texts that call() gives on failure.
struct Row {
  HtmlEscaper escaper;
  std::vector<Value> args;
  std::string expected;
};

// Finds the function by its reserved name and invokes it as a template would. Each way of failing
// becomes a parenthesised text, so a broken row shows up as an ordinary mismatch with its reason
// instead of stopping the test.
std::string call(HtmlEscaper escaper, const std::vector<Value>& args) {
  const Function* f = htmlEscaperFunctions().find(htmlEscaperName(escaper));
  if (!f) return "(not registered)";
  support::Result<Value> r = f->invoke(args);
  if (!r.ok()) return "(error) " + r.error().text();
  // The kind is checked before asString() is used, so a result of another kind is reported as
  // text.
  if (r.value().kind() != Kind::String) return "(not a string)";
  return std::string(r.value().asString());
}

// Uses EXPECT, not ASSERT, so one bad row does not hide the rows after it. The index and the
// function name identify the row, as rows carry no label.
void runRows(const std::vector<Row>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(call(row.escaper, row.args), row.expected)
        << "row " << i << ": " << htmlEscaperName(row.escaper);
  }
}

using E = HtmlEscaper;

// What the execution runs on a plain string (the direct text form) writes
// exactly what a call of the function writes.
TEST(HtmlEscapers, DirectTextFormAgreesWithTheCall) {
  // A mix of texts that some escapers leave alone, words that the filters refuse (expression,
  // onclick, javascript:x), markup, a line separator, a byte that is not UTF-8, a noncharacter and
  // a ready-made percent escape.
  const std::vector<std::string> texts = {
      "",        "Quendo", "a",     "09", "AZaz09", "Quendo Q", "x.y", "a:b", "javascript:x", "expression",
      "onclick", "<b>&",   "\xE2\x80\xA8x", "\xff", "a\0b",   "\xEF\xB7\x90", "9\n", "e/",  "%41",          "\"'`=",
  };
  for (int i = 0; i < kHtmlEscaperCount; ++i) {
    // The cast relies on the enumerators running from 0 to kHtmlEscaperCount - 1 without gaps.
    const auto escaper = static_cast<HtmlEscaper>(i);
    const Function* f = htmlEscaperFunctions().find(htmlEscaperName(escaper));
    ASSERT_NE(f, nullptr);
    // Every escaper must have a direct form. ASSERT is needed because the loop below calls it
    // straight away.
    ASSERT_NE(f->textTransform(), nullptr) << htmlEscaperName(escaper);
    for (const std::string& text : texts) {
      std::string out;
      // A false result means that the text may be written as it is, and out is then not read. The
      // comparison therefore picks the input itself in that case.
      const bool changed = f->textTransform()(text, out);
      EXPECT_EQ(changed ? out : text, call(escaper, {str(text)})) << htmlEscaperName(escaper) << " on " << text;
    }
  }
}

// Where an escaper has a quick form for values, it gives what the call
// gives, or declines.
TEST(HtmlEscapers, QuickCallAgreesWithTheCall) {
  // The int64 limits are here because the smallest one has no positive counterpart, so digit code
  // that negates first would overflow. The string "6" stands beside the integer 6 because JsValue
  // must quote the one and not the other.
  const std::vector<Value> values = {
      integer(0), integer(6), integer(-6), integer(INT64_MIN), integer(INT64_MAX), str("6"), Value::boolean(true),
      Value::floating(1e6), point(),
  };
  for (int i = 0; i < kHtmlEscaperCount; ++i) {
    const auto escaper = static_cast<HtmlEscaper>(i);
    const Function* f = htmlEscaperFunctions().find(htmlEscaperName(escaper));
    ASSERT_NE(f, nullptr);
    // The quick form is optional, so an escaper without one is passed over.
    if (!f->quickCall()) continue;
    for (std::size_t k = 0; k < values.size(); ++k) {
      Value out;
      const std::vector<Value> args = {values[k]};
      // False means declined: the caller must fall back to the full call, and out holds nothing to
      // compare.
      if (!f->quickCall()(args, out)) continue;
      ASSERT_EQ(out.kind(), Kind::String);
      EXPECT_EQ(std::string(out.asString()), call(escaper, args)) << htmlEscaperName(escaper) << " value " << k;
    }
  }
}

TEST(HtmlEscapers, AreRegisteredUnderReservedNamesAuthorsCannotUse) {
  // The count is written out here instead of using the constant, so a new escaper needs this line
  // changed as well.
  EXPECT_EQ(htmlEscaperFunctions().names().size(), 14u);
  std::vector<std::string_view> seen;
  for (int i = 0; i < kHtmlEscaperCount; ++i) {
    const auto escaper = static_cast<HtmlEscaper>(i);
    std::string_view name = htmlEscaperName(escaper);
    EXPECT_TRUE(isReservedHtmlEscaperName(name)) << name;
    EXPECT_FALSE(isBuiltinFunctionName(name)) << name;
    HtmlEscaper back;
    // Takes the name back to the enumerator. ASSERT keeps back from being read when the lookup did
    // not set it.
    ASSERT_TRUE(htmlEscaperByName(name, back)) << name;
    EXPECT_EQ(back, escaper);
    const Function* f = htmlEscaperFunctions().find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->name(), name);
    // Variadic, because a pipeline may hand over none, one or several values. Escapers report no
    // error; refused input gives a harmless placeholder text instead.
    EXPECT_TRUE(f->isVariadic());
    EXPECT_FALSE(f->returnsError());
    // Each name is compared with those met before it, which covers every pair once.
    for (std::string_view other : seen) EXPECT_NE(other, name);
    seen.push_back(name);
  }
  HtmlEscaper unused;
  EXPECT_FALSE(htmlEscaperByName("html", unused));
  // A table filled by addHtmlEscapers must list the same names as the shared one.
  FunctionTable extra;
  addHtmlEscapers(extra);
  EXPECT_EQ(extra.names(), htmlEscaperFunctions().names());
}

// Arguments are joined into one text before escaping, with a space only between two neighbours
// that are both not strings: "a", 1, 2, "b" gives "a1 2b". A typed value keeps its type only as
// the sole argument, though it may sit behind several references. A missing value prints as "<no
// value>", which is then escaped like other text.
TEST(HtmlEscapers, TakeTheTextOfTheirArguments) {
  const Type* stringListType = Type::listOf(Type::stringType());
  runRows({
      {E::HtmlText, {str("Quendo")}, "Quendo"},
      {E::HtmlText, {}, ""},
      {E::HtmlText, {integer(42)}, "42"},
      {E::HtmlText, {integer(1), integer(2)}, "1 2"},
      {E::HtmlText, {str("a"), integer(1), integer(2), str("b")}, "a1 2b"},
      {E::HtmlText, {Value()}, "&lt;no value&gt;"},
      {E::HtmlText, {Value::nilInterface()}, "&lt;no value&gt;"},
      {E::AttrUnquoted, {Value::nilInterface()}, "&lt;no&#32;value&gt;"},
      {E::HtmlText, {Value::floating(1e6)}, "1e&#43;06"},
      {E::HtmlText, {Value::reference(str("<i>"))}, "&lt;i&gt;"},
      {E::HtmlText, {Value::reference(Value::reference(typed("<i>", ContentKind::HTML)))}, "<i>"},
      {E::HtmlText, {Value::list(stringListType, {str("a"), str("<")})}, "[a &lt;]"},
      {E::HtmlText, {point()}, "&lt;Point&gt;"},
      {E::HtmlText, {Value::reference(point()), str("!")}, "&lt;Point&gt;!"},
      // Several typed arguments are printed together as plain text.
      {E::HtmlText, {typed("<b>", ContentKind::HTML), typed("x", ContentKind::HTML)}, "&lt;b&gt;x"},
  });
}

// Typed HTML passes unchanged in text only. Rcdata escapes its tags but keeps entities, so "&amp;"
// is not doubled, and attributes drop the tags and the script body. An unquoted attribute cannot
// be left empty, since the markup after it would be read as its value, so "" becomes the
// placeholder. Attribute names are lowercased, and names such as onclick or href are refused
// unless they come as HTMLAttr.
TEST(HtmlEscapers, EscapeHtmlTextAndAttributes) {
  runRows({
      {E::HtmlText, {str("'+\0"s)}, "&#39;&#43;\uFFFD"},
      {E::HtmlText, {str("<a href=\"x\">&</a>")}, "&lt;a href=&#34;x&#34;&gt;&amp;&lt;/a&gt;"},
      {E::HtmlText, {typed("<b>Hi</b>", ContentKind::HTML)}, "<b>Hi</b>"},
      {E::HtmlText, {typed("<b>", ContentKind::HTMLAttr)}, "&lt;b&gt;"},
      {E::Rcdata, {str("</title>&")}, "&lt;/title&gt;&amp;"},
      {E::Rcdata, {typed("<b>&amp;</b>", ContentKind::HTML)}, "&lt;b&gt;&amp;&lt;/b&gt;"},
      {E::Attr, {str("a b=c")}, "a b=c"},
      {E::Attr, {str("\"x\" & 'y'")}, "&#34;x&#34; &amp; &#39;y&#39;"},
      {E::Attr,
       {typed("<b title=\"t\">a&amp;b</b><script>evil()</script>\"", ContentKind::HTML)},
       "a&amp;b&#34;"},
      {E::AttrUnquoted, {str("a b=c")}, "a&#32;b&#61;c"},
      {E::AttrUnquoted, {str("`x`\t")}, "&#96;x&#96;&#9;"},
      {E::AttrUnquoted, {str("")}, "ZgotmplZ"},
      {E::AttrUnquoted, {typed("<b></b>", ContentKind::HTML)}, "ZgotmplZ"},
      {E::AttrUnquoted, {typed("<i>a &amp; b</i>", ContentKind::HTML)}, "a&#32;&amp;&#32;b"},
      {E::AttrName, {str("Title")}, "title"},
      {E::AttrName, {str("onclick")}, "ZgotmplZ"},
      {E::AttrName, {str("href")}, "ZgotmplZ"},
      {E::AttrName, {str("data-x")}, "ZgotmplZ"},
      {E::AttrName, {str("")}, "ZgotmplZ"},
      {E::AttrName, {typed("onclick=\"f()\"", ContentKind::HTMLAttr)}, "onclick=\"f()\""},
      {E::AttrName, {typed("Title", ContentKind::HTML)}, "title"},
      {E::Comment, {str("-->")}, ""},
      {E::Comment, {typed("<b>", ContentKind::HTML)}, ""},
      {E::Comment, {integer(1), Value()}, ""},
  });
}

// The space after a hex escape is part of it: in "a\3a b" it ends the escape, and without it the
// "b" would be read as another hex digit. Css escapes even typed CSS, while CssValue lets typed
// CSS through and replaces suspicious plain text with the placeholder.
TEST(HtmlEscapers, EscapeCss) {
  runRows({
      {E::Css, {str("a:b")}, "a\\3a b"},
      {E::Css, {str("x;")}, "x\\3b "},
      {E::Css, {typed("a:b", ContentKind::CSS)}, "a\\3a b"},
      {E::CssValue, {str("red")}, "red"},
      {E::CssValue, {str("10px")}, "10px"},
      {E::CssValue, {str("expression(alert(1))")}, "ZgotmplZ"},
      {E::CssValue, {str("a--b")}, "ZgotmplZ"},
      {E::CssValue, {str("x)")}, "ZgotmplZ"},
      {E::CssValue, {typed("expression(x)", ContentKind::CSS)}, "expression(x)"},
      {E::CssValue, {typed("a(b)", ContentKind::HTML)}, "ZgotmplZ"},
  });
}

// Numbers, booleans and null get a space on both sides so that they cannot merge with a
// neighbouring word. Several arguments become one quoted string, so 1 and 2 give "1 2". A value
// that JSON cannot express becomes null, with the reason in a comment. An empty regexp becomes
// (?:), because two slashes in a row would start a comment.
TEST(HtmlEscapers, EscapeJavaScript) {
  const Type* mapType = Type::mapOf(Type::stringType(), Type::any());
  runRows({
      {E::JsValue, {str("Quendo")}, "\"Quendo\""},
      {E::JsValue, {str("a<b")}, "\"a\\u003cb\""},
      {E::JsValue, {str("</script><!--")}, "\"\\u003c/script\\u003e\\u003c!--\""},
      {E::JsValue, {str("\u2028")}, "\"\\u2028\""},
      {E::JsValue, {str("")}, "\"\""},
      {E::JsValue, {integer(42)}, " 42 "},
      {E::JsValue, {Value::boolean(true)}, " true "},
      {E::JsValue, {Value()}, " null "},
      {E::JsValue, {Value::nilReference(Type::referenceTo(Type::intType()))}, " null "},
      {E::JsValue, {Value::floating(-0.5)}, " -0.5 "},
      {E::JsValue,
       {Value::map(mapType, {{str("k"), Value::list(Type::listOf(Type::any()), {integer(1), str("<")})}})},
       "{\"k\":[1,\"\\u003c\"]}"},
      {E::JsValue, {str("a"), integer(1)}, "\"a1\""},
      {E::JsValue, {integer(1), integer(2)}, "\"1 2\""},
      {E::JsValue, {}, "\"\""},
      {E::JsValue, {Value::nilInterface()}, " null "},
      {E::JsValue, {point()}, "\"\\u003cPoint\\u003e\""},
      {E::JsValue, {Value::reference(point())}, "\"\\u003cPoint\\u003e\""},
      {E::JsValue, {typed("a+b", ContentKind::JS)}, "a+b"},
      {E::JsValue, {Value::reference(typed("f()", ContentKind::JS))}, "f()"},
      {E::JsValue, {typed("a\\nb", ContentKind::JSStr)}, "\"a\\nb\""},
      {E::JsValue, {typed("<b>", ContentKind::HTML)}, "\"\\u003cb\\u003e\""},
      {E::JsValue, {Value::complex({1, 1})}, " /* json: unsupported type: complex128 */null "},
      {E::JsString, {str("it's \"q\"")}, "it\\x27s \\x22q\\x22"},
      {E::JsString, {str("a\\b</script>")}, "a\\\\b\\x3c\\/script\\x3e"},
      {E::JsString, {str("\u2028\u2029")}, "\\u2028\\u2029"},
      {E::JsString, {typed("\\x41'", ContentKind::JSStr)}, "\\x41\\x27"},
      {E::JsString, {typed("\\", ContentKind::JS)}, "\\\\"},
      {E::JsRegexp, {str("")}, "(?:)"},
      {E::JsRegexp, {str("a.b*")}, "a\\.b\\*"},
      {E::JsRegexp, {typed("", ContentKind::JSStr)}, "(?:)"},
  });
}

// The filter looks at the scheme and swaps a refused URL for a fragment, while typed URLs pass.
// UrlEscaper also encodes "&", unless the value is a typed URL, which is only normalised.
// Normalising keeps valid escapes: "%41" stays, but "%zz" is no escape, so its percent sign
// becomes "%25".
TEST(HtmlEscapers, FilterAndEncodeUrls) {
  runRows({
      {E::UrlFilter, {str("https://example.test/?q=1")}, "https://example.test/?q=1"},
      {E::UrlFilter, {str("javascript:alert(1)")}, "#ZgotmplZ"},
      {E::UrlFilter, {str("Quendo")}, "Quendo"},
      {E::UrlFilter, {typed("javascript:ok()", ContentKind::URL)}, "javascript:ok()"},
      {E::UrlFilter, {typed("javascript:x", ContentKind::HTML)}, "#ZgotmplZ"},
      {E::UrlEscaper, {str("a b&c")}, "a%20b%26c"},
      {E::UrlEscaper, {typed("a b&c", ContentKind::URL)}, "a%20b&c"},
      {E::UrlNormalizer, {str("a b&c")}, "a%20b&c"},
      {E::UrlNormalizer, {typed("a b&c", ContentKind::URL)}, "a%20b&c"},
      {E::UrlNormalizer, {str("/p?x=%zz%41")}, "/p?x=%25zz%41"},
  });
}

}  // namespace
}  // namespace tmpl
