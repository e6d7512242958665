// The text-level escapers and filters of the HTML mode, one table per
// language: function, input, expected output.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "template/html/escape_attr.h"
#include "template/html/escape_css.h"
#include "template/html/escape_html.h"
#include "template/html/escape_js.h"
#include "template/html/escape_url.h"

namespace tmpl {
namespace {

using TextFunction = std::string (*)(std::string_view);

// A string_view keeps inputs with embedded NULs whole, provided the literal carries the sv suffix;
// a plain literal would end at its first NUL.
struct Row {
  const char* function;
  TextFunction apply;
  std::string_view input;
  std::string_view expected;
};

// Yields two initializers, the function's name as text and its address, for the first two fields
// of Row, so a failure message names the function that was called.
#define FN(f) #f, f

// A mismatch is recorded and the loop goes on, so one run shows all failing rows. PrintToString
// writes unprintable input bytes as escapes.
void runRows(const Row* begin, const Row* end) {
  for (const Row* row = begin; row != end; ++row) {
    EXPECT_EQ(row->apply(row->input), row->expected)
        << row->function << "(" << testing::PrintToString(std::string(row->input)) << ")";
  }
}

// Takes the row count from the array type, so a table can grow without a separate count.
template <std::size_t N>
void runRows(const Row (&rows)[N]) {
  runRows(rows, rows + N);
}

using namespace std::string_view_literals;

// escapeHtml turns ampersands into references; normalizeHtml leaves them alone, so text that
// already holds a reference isn't escaped twice, but it still replaces quotes, plus signs and
// angle brackets.
TEST(HtmlTextEscaping, ReplacesByTheHtmlTables) {
  const Row rows[] = {
      {FN(escapeHtml), "Quendo", "Quendo"},
      {FN(escapeHtml), "", ""},
      {FN(escapeHtml), "<a href=\"x\">'&'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {FN(escapeHtml), "a+b", "a&#43;b"},
      {FN(escapeHtml), "a\0b"sv, "a\uFFFDb"},
      {FN(escapeHtml), "= ` \t\n", "= ` \t\n"},
      // Bad runes and non-characters are copied.
      {FN(escapeHtml), "\xff<\xc3", "\xff&lt;\xc3"},
      {FN(escapeHtml), "\uFDD0\uFFFF\u2028", "\uFDD0\uFFFF\u2028"},
      {FN(normalizeHtml), "&amp; & <b>", "&amp; & &lt;b&gt;"},
      {FN(normalizeHtml), "'\"+\0"sv, "&#39;&#34;&#43;\uFFFD"},
  };
  runRows(rows);
}

// White space ends an unquoted attribute value, so blanks are replaced here as well, and so are =
// and the backtick. The edges of a range are covered: U+FDD0 and U+FDEF become references, while
// U+FDCF, just below, is copied.
TEST(HtmlTextEscaping, ReplacesByTheNoSpaceTables) {
  const Row rows[] = {
      {FN(escapeHtmlUnquoted), "Quendo", "Quendo"},
      {FN(escapeHtmlUnquoted), "a b=c", "a&#32;b&#61;c"},
      {FN(escapeHtmlUnquoted), "\t\n\v\f\r`", "&#9;&#10;&#11;&#12;&#13;&#96;"},
      {FN(escapeHtmlUnquoted), "\0\"&'+<>"sv, "&#xfffd;&#34;&amp;&#39;&#43;&lt;&gt;"},
      // Non-characters and bad bytes (read as U+FFFD) become references.
      {FN(escapeHtmlUnquoted), "x\uFDD0\uFDEF\uFFF0\uFFFF\uFDCF", "x&#xfdd0;&#xfdef;&#xfff0;&#xffff;\uFDCF"},
      {FN(escapeHtmlUnquoted), "a\xffz", "a&#xfffd;z"},
      {FN(escapeHtmlUnquoted), "\uFFFD", "&#xfffd;"},
      {FN(normalizeHtmlUnquoted), "&amp; x", "&amp;&#32;x"},
  };
  runRows(rows);
}

// The literal in the octal row is split after its first NUL because C++ would read \01 as one
// escape. The input is NUL, 1, NUL, x, and only the first NUL needs the long form \x00.
// normalizeJsString leaves backslashes alone, so an existing \x41 stays one escape.
TEST(JsEscaping, ReplacesByTheStringTable) {
  const Row rows[] = {
      {FN(escapeJsString), "Quendo", "Quendo"},
      {FN(escapeJsString), "\0\t\n\v\f\r"sv, "\\0\\t\\n\\x0b\\f\\r"},
      {FN(escapeJsString), "\"&'+/<>\\", "\\x22\\x26\\x27\\x2b\\/\\x3c\\x3e\\\\"},
      {FN(escapeJsString), "</script>", "\\x3c\\/script\\x3e"},
      {FN(escapeJsString), "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      // A NUL before a digit must not read as an octal escape.
      {FN(escapeJsString),
       "\0"
       "1\0x"sv,
       "\\x001\\0x"},
      // Other controls, printable non-ASCII and bad bytes are copied.
      {FN(escapeJsString), "\x01\x7f\u00e9\xff", "\x01\x7f\u00e9\xff"},
      {FN(escapeJsString), "$().*", "$().*"},
      {FN(normalizeJsString), "\\x41 \"<", "\\x41 \\x22\\x3c"},
      {FN(normalizeJsString), "\u2028", "\\u2028"},
  };
  runRows(rows);
}

// An empty pattern becomes (?:) because two slashes with nothing between them would start a
// comment. Operators gain a backslash so that they match themselves; plus is written \x2b.
TEST(JsEscaping, ReplacesByTheRegexpTable) {
  const Row rows[] = {
      {FN(escapeJsRegexp), "", "(?:)"},
      {FN(escapeJsRegexp), "abc", "abc"},
      {FN(escapeJsRegexp), "$()*-.?[]^{|}", "\\$\\(\\)\\*\\-\\.\\?\\[\\]\\^\\{\\|\\}"},
      {FN(escapeJsRegexp), "a+b/c\\d", "a\\x2bb\\/c\\\\d"},
      {FN(escapeJsRegexp), "\"'<>&\n\u2029", "\\x22\\x27\\x3c\\x3e\\x26\\n\\u2029"},
  };
  runRows(rows);
}

TEST(JsEscaping, FinishesEncodedValues) {
  const Row rows[] = {
      {FN(finishJsValue), "\"Quendo\"", "\"Quendo\""},
      {FN(finishJsValue), "", " null "},
      {FN(finishJsValue), "42", " 42 "},
      {FN(finishJsValue), "null", " null "},
      {FN(finishJsValue), "-1.5", " -1.5 "},
      {FN(finishJsValue), "[1,2]", "[1,2]"},
      {FN(finishJsValue), "{\"a\":true}", "{\"a\":true}"},
      {FN(finishJsValue), "$x", " $x "},
      {FN(finishJsValue), "\"a\u2028b\u2029\"", "\"a\\u2028b\\u2029\""},
      {FN(finishJsValue), "x\u2028", " x\\u2028 "},
      {FN(finishJsValue), "\"\xe2\x80\"", "\"\xe2\x80\""},
      {FN(jsValueEncodingFailure), "json: unsupported type: func()",
       " /* json: unsupported type: func() */null "},
      {FN(jsValueEncodingFailure), "a */ b", " /* a * / b */null "},
      {FN(jsValueEncodingFailure), "</script><!--</SCRIPT", " /* \\x3C/script>\\x3C!--\\x3C/SCRIPT */null "},
  };
  runRows(rows);
}

// A CSS hex escape runs on through hex digits and swallows one blank after it. So a blank is added
// when a hex digit, a blank or the end follows: a:b needs one after \3a, a:g does not. In "a: b"
// the first blank closes the escape and the second is the text's own.
TEST(CssEscaping, ReplacesByTheCssTableWithSeparatingBlanks) {
  const Row rows[] = {
      {FN(escapeCss), "Quendo", "Quendo"},
      {FN(escapeCss), "a:b", "a\\3a b"},
      {FN(escapeCss), "x;", "x\\3b "},
      {FN(escapeCss), "a:g", "a\\3ag"},
      {FN(escapeCss), "a: b", "a\\3a  b"},
      {FN(escapeCss), "(1)", "\\28 1\\29 "},
      {FN(escapeCss), "\\a", "\\\\a"},
      {FN(escapeCss), "\\", "\\\\"},
      {FN(escapeCss), "\0\t\n\f\r"sv, "\\0 \\9 \\a \\c \\d "},
      {FN(escapeCss), "\"&'+/<>{}", "\\22\\26\\27\\2b\\2f\\3c\\3e\\7b\\7d "},
      {FN(escapeCss), "</style>", "\\3c\\2fstyle\\3e "},
      {FN(escapeCss), "\u00e9\xff", "\u00e9\xff"},
  };
  runRows(rows);
}

// An escape takes up to six hex digits and one following blank, with \r\n counting as one. So
// \0000411 reads 000041 and leaves the last 1. \110000 would pass U+10FFFF, so reading stops after
// five digits, giving U+11000 and a plain 0. A surrogate becomes U+FFFD, and a lone final
// backslash is dropped.
TEST(CssEscaping, DecodesEscapes) {
  const Row rows[] = {
      {FN(decodeCss), "plain", "plain"},
      {FN(decodeCss), "\\41 B", "AB"},
      {FN(decodeCss), "\\A B", "\nB"},
      {FN(decodeCss), "\\41\r\nB", "AB"},
      {FN(decodeCss), "\\41  B", "A B"},
      {FN(decodeCss), "\\000041x", "Ax"},
      {FN(decodeCss), "\\0000411", "A1"},
      {FN(decodeCss), "\\110000",
       "\U00011000"
       "0"},
      {FN(decodeCss), "\\d800", "\uFFFD"},
      {FN(decodeCss), "\\\"\\\\\\x", "\"\\x"},
      {FN(decodeCss), "\\\u00e9", "\u00e9"},
      {FN(decodeCss), "ab\\", "ab"},
  };
  runRows(rows);
}

// Accepted values come back decoded: \72 ed gives red. Refused ones are replaced whole by
// ZgotmplZ. A single hyphen is allowed, two in a row are not.
TEST(CssEscaping, FiltersValues) {
  const Row rows[] = {
      {FN(filterCssValue), "red", "red"},
      {FN(filterCssValue), "10px", "10px"},
      {FN(filterCssValue), "#fff", "#fff"},
      {FN(filterCssValue), "-moz-box", "-moz-box"},
      {FN(filterCssValue), "a-b_c d", "a-b_c d"},
      {FN(filterCssValue), "\\72 ed", "red"},
      {FN(filterCssValue), "", ""},
      {FN(filterCssValue), "url(x)", "ZgotmplZ"},
      {FN(filterCssValue), "a)", "ZgotmplZ"},
      {FN(filterCssValue), "a--b", "ZgotmplZ"},
      {FN(filterCssValue), "-->", "ZgotmplZ"},
      {FN(filterCssValue), "a\0"sv, "ZgotmplZ"},
      {FN(filterCssValue), "\\0", "ZgotmplZ"},
      {FN(filterCssValue), "\"", "ZgotmplZ"},
      {FN(filterCssValue), "'", "ZgotmplZ"},
      {FN(filterCssValue), "a/b", "ZgotmplZ"},
      {FN(filterCssValue), "a;b", "ZgotmplZ"},
      {FN(filterCssValue), "@import", "ZgotmplZ"},
      {FN(filterCssValue), "[x]", "ZgotmplZ"},
      {FN(filterCssValue), "`", "ZgotmplZ"},
      {FN(filterCssValue), "{", "ZgotmplZ"},
      {FN(filterCssValue), "\\5c", "ZgotmplZ"},
      // Escapes are decoded before the checks.
      {FN(filterCssValue), "\\28", "ZgotmplZ"},
      {FN(filterCssValue), "\\2d\\2d", "ZgotmplZ"},
      // Refused words, also spelled with escapes, case or punctuation between.
      {FN(filterCssValue), "expression", "ZgotmplZ"},
      {FN(filterCssValue), "eXpReSsIoN", "ZgotmplZ"},
      {FN(filterCssValue), "\\65xpression", "ZgotmplZ"},
      {FN(filterCssValue), "exp ression", "ZgotmplZ"},
      {FN(filterCssValue), "mozbinding", "ZgotmplZ"},
      {FN(filterCssValue), "Moz.Binding", "ZgotmplZ"},
  };
  runRows(rows);
}

// A colon counts as ending a scheme unless a slash comes before it, and the scheme must then be
// http, https or mailto in either case. So a/b:c passes, while ?q=a:b is refused although its
// colon is in the query. U+017F case-folds to s in Unicode, but must not complete https.
TEST(UrlEscaping, FiltersSchemes) {
  const Row rows[] = {
      {FN(filterUrl), "https://example.test/a", "https://example.test/a"},
      {FN(filterUrl), "HTTP://x", "HTTP://x"},
      {FN(filterUrl), "mailto:q@example.test", "mailto:q@example.test"},
      {FN(filterUrl), "/relative:path", "/relative:path"},
      {FN(filterUrl), "a/b:c", "a/b:c"},
      {FN(filterUrl), "?q=a:b", "#ZgotmplZ"},
      {FN(filterUrl), "?q=a/b:c", "?q=a/b:c"},
      {FN(filterUrl), "Quendo", "Quendo"},
      {FN(filterUrl), "", ""},
      {FN(filterUrl), "javascript:alert(1)", "#ZgotmplZ"},
      {FN(filterUrl), "JavaScript:x", "#ZgotmplZ"},
      {FN(filterUrl), " javascript:x", "#ZgotmplZ"},
      {FN(filterUrl), "data:text/html,x", "#ZgotmplZ"},
      {FN(filterUrl), ":x", "#ZgotmplZ"},
      {FN(filterUrl), "httpx:y", "#ZgotmplZ"},
      {FN(filterUrl), "http\u017f:y", "#ZgotmplZ"},
  };
  runRows(rows);
}

// escapeUrl encodes reserved characters, as suits one piece of a URL; normalizeUrl keeps them
// along with valid escapes, as suits a whole URL. There %41 stays, but the percent in %zz and %4
// becomes %25. Encoding goes byte by byte, so U+00E9 gives %c3%a9.
TEST(UrlEscaping, PercentEncodes) {
  const Row rows[] = {
      {FN(escapeUrl), "a b&c", "a%20b%26c"},
      {FN(normalizeUrl), "a b&c", "a%20b&c"},
      {FN(escapeUrl), "Az09-._~", "Az09-._~"},
      {FN(normalizeUrl), "!#$&*+,/:;=?@[]", "!#$&*+,/:;=?@[]"},
      {FN(escapeUrl), "!#$&*+,/:;=?@[]", "%21%23%24%26%2a%2b%2c%2f%3a%3b%3d%3f%40%5b%5d"},
      {FN(escapeUrl), "'\"()<>\\ `", "%27%22%28%29%3c%3e%5c%20%60"},
      {FN(normalizeUrl), "'\"()<>\\ `", "%27%22%28%29%3c%3e%5c%20%60"},
      {FN(normalizeUrl), "%41%zz%4", "%41%25zz%254"},
      {FN(escapeUrl), "%41", "%2541"},
      {FN(normalizeUrl), "%", "%25"},
      {FN(escapeUrl), "\u00e9\xff\0"sv, "%c3%a9%ff%00"},
  };
  runRows(rows);
}

// Accepted names come back in lower case. A hyphen is enough to refuse data-x, although
// attrContentType ranks it Plain; names of the other content types, such as onfoo and imgsrc, are
// refused even when spelled with letters alone.
TEST(AttrNameFilter, KeepsPlainNamesOnly) {
  const Row rows[] = {
      {FN(filterHtmlAttrName), "Title", "title"},
      {FN(filterHtmlAttrName), "id", "id"},
      {FN(filterHtmlAttrName), "h1", "h1"},
      {FN(filterHtmlAttrName), "", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "onclick", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "OnClick", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "onfoo", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "href", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "imgsrc", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "style", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "srcdoc", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "type", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "http-equiv", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "data-x", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "a b", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "x=", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "\u00e9", "ZgotmplZ"},
      {FN(filterHtmlAttrName), "\xff", "ZgotmplZ"},
      // The Kelvin sign lower-cases to an ASCII letter.
      {FN(filterHtmlAttrName), "\u212A", "k"},
  };
  runRows(rows);
}

}  // namespace
}  // namespace tmpl
