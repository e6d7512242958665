// The escaping functions at work in whole HTML-mode templates: the pass
// chooses them by context, execution finds them under their reserved names,
// and the page shows their output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/html/template_set.h"
#include "template/exec/value.h"
#include "template/exec/string_writer.h"

namespace tmpl {
namespace {

// data is the value that the page sees as its dot.
struct Row {
  std::string_view page;
  Value data;
  std::string_view expected;
};

Value str(std::string s) { return Value::string(std::move(s)); }

// Some slots chain escapers: in onclick, a"b is first encoded as a JavaScript string and then
// HTML-escaped for the attribute. An empty unquoted value becomes ZgotmplZ, since with nothing
// after title= the text that follows could be taken as the value. A quoted CSS string passes the
// URL scheme filter too, so a:b is refused as an unknown scheme, while a;b only has its semicolon
// escaped. HTML comments are left out together with the value inside them.
TEST(HtmlEscapersInPages, EscapeValuesForTheirContext) {
  const Row rows[] = {
      {"<p>{{.}}</p>", str("Quendo"), "<p>Quendo</p>"},
      {"<p>{{.}}</p>", str("<b>'&'</b>"), "<p>&lt;b&gt;&#39;&amp;&#39;&lt;/b&gt;</p>"},
      {"<p>{{.}}</p>", Value::content("<b>ok</b>", ContentKind::HTML), "<p><b>ok</b></p>"},
      {"<title>{{.}}</title>", str("</title>"), "<title>&lt;/title&gt;</title>"},
      {"<a title=\"{{.}}\">", str("a \"b\""), "<a title=\"a &#34;b&#34;\">"},
      {"<a title={{.}}>", str("a b"), "<a title=a&#32;b>"},
      {"<a title={{.}}>", str(""), "<a title=ZgotmplZ>"},
      {"<a {{.}}=\"x\">", str("Title"), "<a title=\"x\">"},
      {"<a {{.}}=\"x\">", str("onclick"), "<a ZgotmplZ=\"x\">"},
      {"<a href=\"{{.}}\">", str("javascript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", str("https://example.test/a b"), "<a href=\"https://example.test/a%20b\">"},
      {"<a href=\"/s?q={{.}}\">", str("a b&c"), "<a href=\"/s?q=a%20b%26c\">"},
      {"<script>var n = {{.}};</script>", str("Quendo"), "<script>var n = \"Quendo\";</script>"},
      {"<script>var n = {{.}};</script>", str("</script>"),
       "<script>var n = \"\\u003c/script\\u003e\";</script>"},
      {"<script>var s = '{{.}}';</script>", str("it's"), "<script>var s = 'it\\x27s';</script>"},
      {"<script>var r = /{{.}}/;</script>", str(""), "<script>var r = /(?:)/;</script>"},
      {"<button onclick=\"f({{.}})\">", str("a\"b"), "<button onclick=\"f(&#34;a\\&#34;b&#34;)\">"},
      {"<style>p { color: {{.}} }</style>", str("red"), "<style>p { color: red }</style>"},
      {"<style>p { color: {{.}} }</style>", str("expression(x)"), "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { font-family: \"{{.}}\" }</style>", str("a;b"),
       "<style>p { font-family: \"a\\3b b\" }</style>"},
      {"<style>p { font-family: \"{{.}}\" }</style>", str("a:b"),
       "<style>p { font-family: \"#ZgotmplZ\" }</style>"},
      {"<p style=\"color: {{.}}\">", str("a--b"), "<p style=\"color: ZgotmplZ\">"},
      {"<!-- {{.}} --><p>x</p>", str("secret"), "<p>x</p>"},
      // A missing map entry is no value, whatever slot carried it.
      {"<p>{{.X}}</p>", Value::map(Type::mapOf(Type::stringType(), Type::stringType()), {}),
       "<p>&lt;no value&gt;</p>"},
      {"<p>{{.X | html}}</p>", Value::map(Type::mapOf(Type::stringType(), Type::stringType()), {}),
       "<p>&lt;no value&gt;</p>"},
      {"<script>{{.X}}</script>", Value::map(Type::mapOf(Type::stringType(), Type::stringType()), {}),
       "<script> null </script>"},
  };
  for (const Row& row : rows) {
    // Each row gets its own set, because escaping depends on the page's context and no template
    // may carry over from the row before.
    HtmlTemplateSet set("page");
    ASSERT_TRUE(set.parse(row.page).ok()) << row.page;
    StringWriter out;
    support::Status s = set.execute(out, row.data);
    // The streamed error text is evaluated only when the check fails, so error() isn't called on a
    // good status.
    ASSERT_TRUE(s.ok()) << row.page << ": " << s.error().text();
    EXPECT_EQ(out.text, row.expected) << row.page;
  }
}

// Parsing alone must refuse the reserved name, before any data is involved, and the error must
// name the function.
TEST(HtmlEscapersInPages, ReservedNamesCannotBeWrittenByAuthors) {
  HtmlTemplateSet set("page");
  support::Status s = set.parse("{{. | _html_esc_text}}");
  // Ends the test if parsing succeeded, as there would be no error to read below.
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("_html_esc_text"), std::string::npos) << s.error().text();
}

}  // namespace
}  // namespace tmpl
