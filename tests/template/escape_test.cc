// The HTML mode end to end: template text in, escaped output (or the exact
// escaping error) out, for the greeting name and for hostile strings in
// every context; and the pipelines and texts the pass leaves in the tree.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/quote.h"
#include "template/html/template_set.h"
#include "template/exec/value.h"
#include "template/exec/string_writer.h"

namespace tmpl {
namespace {

// Output holds whatever was written even when error is set, so a test can check that a failed run
// wrote nothing.
struct Outcome {
  std::string output;
  std::string error;  // "" on success
};

Outcome render(std::string_view templateText, std::string_view data) {
  // Each call needs a new set, because executing rewrites the trees of the set and adds derived
  // templates to it. The name "t" is the one seen in the expected errors, such as
  // "htmlmode:t:1:5".
  HtmlTemplateSet set("t");
  // The "parse: " prefix keeps a template that does not parse from passing for an escaping error,
  // as those begin with "htmlmode:".
  if (support::Status s = set.parse(templateText); !s.ok()) return {"", "parse: " + s.error().text()};
  StringWriter out;
  // Escaping happens within this call, so its errors arrive here and not from parse. The
  // std::string is built from the view's length, which keeps the NUL inside kHostile.
  support::Status s = set.execute(out, Value::string(std::string(data)));
  return {out.text, s.ok() ? "" : s.error().text()};
}

// Hostile data: markup, both quotes, "&", "+", "=", a back quote, a blank,
// NUL, a byte that is not UTF-8 and U+2028.
constexpr std::string_view kHostile{"<b>\"'&+=` \0\xff\xE2\x80\xA8", 15};

struct OutputRow {
  std::string_view templateText;
  // May contain NUL. kHostile states its length of 15 (ten ASCII characters, the NUL, the stray
  // byte and the three bytes of U+2028), since a length taken from the literal alone would end at
  // the NUL.
  std::string_view data;
  std::string_view expected;
};

class EscapedOutput : public testing::TestWithParam<OutputRow> {};

TEST_P(EscapedOutput, Rows) {
  const OutputRow& row = GetParam();
  Outcome got = render(row.templateText, row.data);
  // A failure here does not end the test, so an unexpected error is reported together with the
  // output it left behind.
  EXPECT_EQ(got.error, "") << row.templateText;
  EXPECT_EQ(got.output, row.expected)
      << row.templateText << " with " << support::quote(row.data) << " gave " << support::quote(got.output);
}

// With "a&b" in href="{{.}}?q={{.}}", the first value sits before the query and keeps its "&",
// written as &amp;, while the second is inside the query and gets %26. A refused value is replaced
// by ZgotmplZ in attribute names and CSS values and by #ZgotmplZ in URLs. An empty value in a
// regexp becomes (?:), because // would start a comment. The value 1 comes out in quotes in a
// script, as render passes its data as a string.
const OutputRow kOutputRows[] = {
    // Text, RCDATA and comments.
    {"Hello, {{.}}!", "Quendo", "Hello, Quendo!"},
    {"<p>{{.}}</p>", kHostile, "<p>&lt;b&gt;&#34;&#39;&amp;&#43;=` \xEF\xBF\xBD\xff\xE2\x80\xA8</p>"},
    {"a < b {{.}}", "Quendo", "a &lt; b Quendo"},
    {"<!DOCTYPE html><p>{{.}}", "Quendo", "<!DOCTYPE html><p>Quendo"},
    {"<textarea>{{.}}</textarea>", "</textarea><b>", "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
    {"<title>{{.}}</title>", kHostile,
     "<title>&lt;b&gt;&#34;&#39;&amp;&#43;=` \xEF\xBF\xBD\xff\xE2\x80\xA8</title>"},
    {"<!-- {{.}} -->x", kHostile, "x"},
    {"a<!-- c -->b{{.}}", "Quendo", "abQuendo"},
    {"{{. | html}}", "<&>", "&lt;&amp;&gt;"},
    // Attribute names and values.
    {"<a title=\"{{.}}\">", kHostile,
     "<a title=\"&lt;b&gt;&#34;&#39;&amp;&#43;=` \xEF\xBF\xBD\xff\xE2\x80\xA8\">"},
    {"<a title='{{.}}'>", "it's", "<a title='it&#39;s'>"},
    {"<a title={{.}}>", "a b=c`d\"", "<a title=a&#32;b&#61;c&#96;d&#34;>"},
    {"<a title={{.}}>", "Quendo", "<a title=Quendo>"},
    {"<a {{.}}=\"x\">", "Title", "<a title=\"x\">"},
    {"<a {{.}}=\"x\">", "onclick", "<a ZgotmplZ=\"x\">"},
    {"<a {{.}}>", kHostile, "<a ZgotmplZ>"},
    {"<input type=checkbox {{.}}>", "checked", "<input type=checkbox checked>"},
    {"<p title=\"{{.}}\" {{.}}>", "hidden", "<p title=\"hidden\" hidden>"},
    // URLs.
    {"<a href=\"{{.}}\">", "Quendo", "<a href=\"Quendo\">"},
    {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"<a href=\"{{.}}\">", "https://x.y/a b?c=<d>", "<a href=\"https://x.y/a%20b?c=%3cd%3e\">"},
    {"<a href=\"{{.}}\">", "HTTPS://x", "<a href=\"HTTPS://x\">"},
    {"<a href=\"{{.}}\">", "mailto:a@b", "<a href=\"mailto:a@b\">"},
    {"<a href=\"{{.}}\">", "/a:b", "<a href=\"/a:b\">"},
    {"<a href=\"{{.}}\">", kHostile, "<a href=\"%3cb%3e%22%27&amp;&#43;=%60%20%00%ff%e2%80%a8\">"},
    {"<a href=\"/q?x={{.}}\">", "a b&c", "<a href=\"/q?x=a%20b%26c\">"},
    {"<a href=\"#{{.}}\">", kHostile, "<a href=\"#%3cb%3e%22%27%26%2b%3d%60%20%00%ff%e2%80%a8\">"},
    {"<a href=\"{{.}}?q={{.}}\">", "a&b", "<a href=\"a&amp;b?q=a%26b\">"},
    {"<img src={{.}}>", "a b", "<img src=a%20b>"},
    {"<a href=\"{{. | urlquery}}\">", "a b", "<a href=\"a&#43;b\">"},
    {"<a href='{{.}}'>", "javascript:x", "<a href='#ZgotmplZ'>"},
    {"<a data-url=\"{{.}}\">", "javascript:x", "<a data-url=\"#ZgotmplZ\">"},
    // Scripts.
    {"<script>var x = {{.}};</script>", "Quendo", "<script>var x = \"Quendo\";</script>"},
    {"<script>var x = {{.}};</script>", "</script><b>",
     "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
    {"<script>var x = {{.}};</script>", kHostile,
     "<script>var x = \"\\u003cb\\u003e\\\"'\\u0026+=` \\u0000\\ufffd\\u2028\";</script>"},
    {"<script>var s = \"{{.}}\";</script>", kHostile,
     "<script>var s = \"\\x3cb\\x3e\\x22\\x27\\x26\\x2b=` \\0\xff\\u2028\";</script>"},
    {"<script>var s = '{{.}}';</script>", "a'b\nc", "<script>var s = 'a\\x27b\\nc';</script>"},
    {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
    {"<script>var r = /{{.}}/;</script>", "a.b(", "<script>var r = /a\\.b\\(/;</script>"},
    {"<script>x = {{.}} / 2;</script>", "1", "<script>x = \"1\" / 2;</script>"},
    {"<script>/* {{.}} */f()</script>", kHostile, "<script>  f()</script>"},
    {"<script>// {{.}}\nf()</script>", kHostile, "<script>\nf()</script>"},
    {"<a onclick=\"f({{.}})\">", "Quendo", "<a onclick=\"f(&#34;Quendo&#34;)\">"},
    {"<a onclick='f(\"{{.}}\")'>", "a\"b", "<a onclick='f(\"a\\x22b\")'>"},
    {"<button onclick=\"alert(&quot;{{.}}&quot;)\">", "<x>",
     "<button onclick=\"alert(&quot;\\x3cx\\x3e&quot;)\">"},
    {"<script type=\"text/template\">{{.}}</script>", "<b>",
     "<script type=\"text/template\">&lt;b&gt;</script>"},
    // Style sheets.
    {"<style>p { color: {{.}} }</style>", "red", "<style>p { color: red }</style>"},
    {"<style>p { color: {{.}} }</style>", "expression(alert(1))", "<style>p { color: ZgotmplZ }</style>"},
    // CSS strings may be URLs: they are filtered first.
    {"<style>p { font-family: \"{{.}}\" }</style>", "a:b", "<style>p { font-family: \"#ZgotmplZ\" }</style>"},
    {"<style>p { font-family: \"{{.}}\" }</style>", "a;b", "<style>p { font-family: \"a\\3b b\" }</style>"},
    {"<style>p { font-family: \"{{.}}\" }</style>", kHostile,
     "<style>p { font-family: \"\\3c b\\3e\\22\\27\\26\\2b=` \\0\xff\xE2\x80\xA8\" }</style>"},
    {"<style>p { background: url(\"{{.}}\") }</style>", "javascript:x",
     "<style>p { background: url(\"#ZgotmplZ\") }</style>"},
    {"<style>p { background: url({{.}}) }</style>", "a b", "<style>p { background: url(a%20b) }</style>"},
    {"<p style=\"color: {{.}}\">", "red;x", "<p style=\"color: ZgotmplZ\">"},
    {"<p style=\"color: {{.}}\">", "10px", "<p style=\"color: 10px\">"},
    // Control structures and invocations.
    {"{{if .}}<b>{{.}}</b>{{else}}none{{end}}", "Quendo", "<b>Quendo</b>"},
    {"{{with .}}<i>{{.}}</i>{{end}}", "<", "<i>&lt;</i>"},
    {"{{$x := .}}<b>{{$x}}</b>", "<", "<b>&lt;</b>"},
    {"<p title={{if .}}{{.}}{{end}}>", "a b", "<p title=a&#32;b>"},
    {"{{define \"v\"}}{{.}}{{end}}<b>{{template \"v\" .}}</b>", "<", "<b>&lt;</b>"},
    {"{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">", "javascript:x",
     "<a href=\"#ZgotmplZ\">"},
    {"{{define \"v\"}}{{.}}{{end}}<script>{{template \"v\" .}}</script>{{template \"v\" .}}", "Quendo",
     "<script>\"Quendo\"</script>Quendo"},
    {"{{define \"r\"}}{{if .}}<b>{{template \"r\" \"\"}}</b>{{end}}{{end}}{{template \"r\" .}}", "x",
     "<b></b>"},
    {"{{block \"b\" .}}<i>{{.}}</i>{{end}}", "<", "<i>&lt;</i>"},
};

// The tests are named Contexts/EscapedOutput.Rows/0 and so on, which is the pattern to filter by
// when running one row.
INSTANTIATE_TEST_SUITE_P(Contexts, EscapedOutput, testing::ValuesIn(kOutputRows));

struct ErrorRow {
  std::string_view templateText;
  // Compared in full, so the wording, the position and the printed form of contexts are all
  // pinned. A change to toString for contexts breaks these rows too.
  std::string_view error;
};

// Separate from EscapedOutput because a parameterised fixture is tied to one row type.
class EscapingError : public testing::TestWithParam<ErrorRow> {};

TEST_P(EscapingError, Rows) {
  const ErrorRow& row = GetParam();
  // One harmless value serves all rows, since the errors depend on the template text and not on
  // the data. Even a missing template inside {{if false}} is reported, though that branch would
  // not run.
  Outcome got = render(row.templateText, "Quendo");
  EXPECT_EQ(got.error, row.error) << row.templateText;
  // Escaping must finish before anything is written. The row that starts with "x\n" would
  // otherwise leave that text in the output.
  EXPECT_EQ(got.output, "") << row.templateText;
}

// Columns count from zero and point into the action: in {{if .}} the dot is at column 5, hence
// "t:1:5", and in {{with .}} on the second line it is at 7, hence "t:2:7". Errors found while
// reading text, or at the end of the template, carry the name alone. A range body is also read
// from the context it ends in, as a second round would be. With {{range .}}<a{{end}} that second
// reading starts inside a tag, where "<" cannot be part of an attribute name.
const ErrorRow kErrorRows[] = {
    {"{{if .}}<a href=\"{{else}}<b>{{end}}",
     "htmlmode:t:1:5: {{if}} branches end in different contexts: {stateURL delimDoubleQuote "
     "urlPartNone jsCtxRegexp attrURL elementNone <nil>}, {stateText delimNone urlPartNone "
     "jsCtxRegexp attrNone elementNone <nil>}"},
    {"x\n{{with .}}<script>{{end}}",
     "htmlmode:t:2:7: {{with}} branches end in different contexts: {stateJS delimNone urlPartNone "
     "jsCtxRegexp attrNone elementScript <nil>}, {stateText delimNone urlPartNone jsCtxRegexp "
     "attrNone elementNone <nil>}"},
    {"<a href=\"",
     "htmlmode:t: ends in a non-text context: {stateURL delimDoubleQuote urlPartNone jsCtxRegexp "
     "attrURL elementNone <nil>}"},
    {"<script>var a = \"{{.}}",
     "htmlmode:t: ends in a non-text context: {stateJSDqStr delimNone urlPartNone jsCtxRegexp "
     "attrNone elementScript <nil>}"},
    {"<!-- open",
     "htmlmode:t: ends in a non-text context: {stateHTMLCmt delimNone urlPartNone jsCtxRegexp "
     "attrNone elementNone <nil>}"},
    {"{{template \"missing\"}}", "htmlmode:t:1:11: no such template \"missing\""},
    {"{{if false}}{{template \"missing\"}}{{end}}", "htmlmode:t:1:23: no such template \"missing\""},
    {"<a href=\"{{if .}}?{{end}}{{.}}\">",
     "htmlmode:t:1:27: {{.}} appears in an ambiguous context within a URL"},
    {"<script>{{if .}}x{{end}}/</script>", "htmlmode:t: '/' could start a division or regexp: \"/\""},
    {"{{range .}}<a{{end}}", "htmlmode:t:1: on range loop re-entry: \"<\" in attribute name: \"<a\""},
    {"\n\n{{range .}}<a href=\"{{.}}{{end}}\">",
     "htmlmode:t:3:8: on range loop re-entry: {{range}} branches end in different contexts: "
     "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}, "
     "{stateAttrName delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
    {"{{define \"r\"}}{{template \"r\" .}}<a {{end}}{{template \"r\" .}}",
     "htmlmode:t:1:14: cannot compute output context for template r"},
    {"<a \"x\">", "htmlmode:t: \"\\\"\" in attribute name: \" \\\"x\\\">\""},
    {"<a =x>", "htmlmode:t: expected space, attr name, or end of tag, but got \"=x>\""},
    {"<a title={{.}}\"x\">", "htmlmode:t: \"\\\"\" in unquoted attr: \"\\\"x\\\"\""},
    {"<script>\"\\</script>", "htmlmode:t: unfinished escape sequence in JS string: \"\\\\\""},
    {"<script>/[{{.}}]/</script>", "htmlmode:t: unfinished JS regexp charset: \"[\""},
    {"<style>p{x:\"\\</style>", "htmlmode:t: unfinished escape sequence in CSS string: \"\\\\\""},
    // A template invoked twice in one context ends the same way both times.
    {"{{define \"x\"}}<a href=\"{{end}}{{define \"y\"}}\">{{end}}"
     "{{template \"x\"}}{{template \"y\"}}{{template \"x\"}}",
     "htmlmode:t: ends in a non-text context: {stateURL delimDoubleQuote urlPartNone jsCtxRegexp "
     "attrURL elementNone <nil>}"},
    // The first error of a list is the one reported.
    {"<a \"x\">{{template \"missing\"}}", "htmlmode:t: \"\\\"\" in attribute name: \" \\\"x\\\">\""},
};

INSTANTIATE_TEST_SUITE_P(Errors, EscapingError, testing::ValuesIn(kErrorRows));

struct SourceRow {
  std::string_view templateText;
  std::string_view escapedSource;  // the source form of the tree after the pass
};

// The output rows show what is printed, while these show which escapers were added and where, so a
// wrong chain that happens to print the right text is still caught.
TEST(EscapedTree, PipelinesAndTexts) {
  // A closing html is enough in text and in quoted attributes, so nothing is added that would
  // escape twice. In a script it is not, and _html_esc_js_value follows it. For urlquery at the
  // start of an href the filter goes in front, to judge the value before it is encoded, and the
  // attribute escaper goes behind: "a b" becomes "a+b" and then "a&#43;b". A pipeline that only
  // declares a variable prints nothing and gets no escaper; the later {{$x}} does.
  const SourceRow rows[] = {
      {"{{.}}", "{{. | _html_esc_text}}"},
      {"{{. | html}}", "{{. | html}}"},
      {"<a title=\"{{. | html}}\">", "<a title=\"{{. | html}}\">"},
      {"<a href=\"{{. | urlquery}}\">",
       "<a href=\"{{. | _html_esc_url_filter | urlquery | _html_esc_attr}}\">"},
      {"<a href=\"?q={{. | urlquery}}\">", "<a href=\"?q={{. | urlquery | _html_esc_attr}}\">"},
      {"<a href=\"{{.}}?q={{.}}\">",
       "<a href=\"{{. | _html_esc_url_filter | _html_esc_url_normalizer | _html_esc_attr}}?q={{. "
       "| _html_esc_url_escaper | _html_esc_attr}}\">"},
      {"<a title={{.}}>", "<a title={{. | _html_esc_attr_unquoted}}>"},
      {"<a onclick='f(\"{{.}}\")'>", "<a onclick='f(\"{{. | _html_esc_js_string}}\")'>"},
      {"<a style=\"x: '{{.}}'\">", "<a style=\"x: '{{. | _html_esc_url_filter | _html_esc_css}}'\">"},
      {"<script>{{. | html}}</script>", "<script>{{. | html | _html_esc_js_value}}</script>"},
      {"<!-- {{. | html}} -->", "{{. | html | _html_esc_comment}}"},
      {"<textarea>{{.}}</textarea>", "<textarea>{{. | _html_esc_rcdata}}</textarea>"},
      {"<a {{.}}>", "<a {{. | _html_esc_attr_name}}>"},
      {"{{$x := .}}{{$x}}", "{{$x := .}}{{$x | _html_esc_text}}"},
      {"{{print . | printf \"%s\"}}", "{{print . | printf \"%s\" | _html_esc_text}}"},
      {"a < b<!-- c -->", "a &lt; b"},
      {"{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">",
       "<a href=\"{{template \"v$htmlmode_stateURL_delimDoubleQuote_attrURL\" .}}\">"},
  };
  for (const SourceRow& row : rows) {
    // A tree that was already escaped would spoil the next row, so each row gets its own set.
    HtmlTemplateSet set("t");
    ASSERT_TRUE(set.parse(row.templateText).ok()) << row.templateText;
    // The run is there to set off the escaping pass, which parse alone does not do. Its output is
    // dropped, as this test looks at the tree.
    StringWriter out;
    (void)set.execute(out, Value::string("x"));
    // Fetched after the run, so that this is the tree as the pass left it.
    std::shared_ptr<Tree> tree = set.templates().tree("t");
    // An ASSERT, because the next line dereferences the tree. It ends the whole test, so later
    // rows are not checked once one row has no tree.
    ASSERT_NE(tree, nullptr) << row.templateText;
    // The source form covers text nodes as well as pipelines, which is how the row with "a < b"
    // can check that "<" was rewritten and the comment removed.
    EXPECT_EQ(tree->root->toSource(), row.escapedSource) << row.templateText;
  }
}

TEST(EscapedTree, DerivedTemplateIsEscapedCopy) {
  // The template v is invoked twice here, first inside a quoted href and then inside the same
  // tag's following text, so one body has to serve two contexts with different escapers.
  HtmlTemplateSet set("t");
  ASSERT_TRUE(
      set.parse("{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">{{template \"v\" .}}").ok());
  StringWriter out;
  ASSERT_TRUE(set.execute(out, Value::string("Quendo")).ok());
  // The invocation from plain text uses the start context, which adds no suffix, so its escaped
  // body is found under the plain name "v".
  std::shared_ptr<Tree> original = set.templates().tree("v");
  // The name lists the state, the delimiter and the attribute kind. The URL part is missing
  // because at the opening quote it is still urlPartNone, the start value.
  std::shared_ptr<Tree> derived = set.templates().tree("v$htmlmode_stateURL_delimDoubleQuote_attrURL");
  // Both pointers are checked with ASSERT before the source forms below dereference them.
  ASSERT_NE(original, nullptr);
  ASSERT_NE(derived, nullptr);
  // One escaper and no URL steps: the derived template must have nodes of its own, because with
  // shared nodes the chain added for the href would show up here as well.
  EXPECT_EQ(original->root->toSource(), "{{. | _html_esc_text}}");
  // The filter comes first, so the scheme is judged on the raw value. Normalizing then
  // percent-encodes, and the attribute escaper is last because its result is what stands between
  // the quotes.
  EXPECT_EQ(derived->root->toSource(),
            "{{. | _html_esc_url_filter | _html_esc_url_normalizer | _html_esc_attr}}");
}

}  // namespace
}  // namespace tmpl
