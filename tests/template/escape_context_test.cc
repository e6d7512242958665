// Contexts reached by template text, their printed form, the slash context
// of JavaScript, script types, derived names, nudging and joining.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "template/html/context.h"
#include "template/html/transitions.h"
#include "template/html/escape_pass.h"

namespace tmpl {
namespace {

// Printed form of a context without an error, fields given by name.
std::string ctx(std::string_view state, std::string_view delim = "delimNone",
                std::string_view url = "urlPartNone", std::string_view js = "jsCtxRegexp",
                std::string_view attr = "attrNone", std::string_view element = "elementNone") {
  std::string s = "{";
  // The parts are listed in the order toString must print them, because the rows compare whole
  // strings. The blank after each part also separates the last one from "<nil>", so
  // ctx("stateTag") gives "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone
  // <nil>}".
  for (std::string_view part : {state, delim, url, js, attr, element}) {
    s += part;
    s += ' ';
  }
  return s + "<nil>}";
}

// An error context keeps nothing of where reading had got to. The fields after the state are back
// at their start values, so a bad character in an unquoted href value is expected with attrNone,
// not attrURL. The error text takes the place of "<nil>", with the bare "htmlmode: " prefix that
// is used when neither template nor position is known.
std::string errCtx(std::string_view description) {
  return "{stateError delimNone urlPartNone jsCtxRegexp attrNone elementNone htmlmode: " +
         std::string(description) + "}";
}

// A node position for joins.
std::function<std::string()> at(std::string position) {
  // Captured by value, so the closure still owns its text after the parameter of at() is gone. The
  // result shows up below in the text of a join that fails.
  return [position] { return position; };
}

struct TextRow {
  // A view is enough because the rows point at string literals, which live as long as the program.
  // A literal is measured up to its first NUL, so a row with a NUL inside would need an explicit
  // length.
  std::string_view text;
  // Owned, because ctx and errCtx return temporaries that a view would outlive.
  std::string context;
};

// Empty because the rows share nothing. Each row becomes a test of its own, so one that fails does
// not stop those after it.
class ContextAfterText : public testing::TestWithParam<TextRow> {};

TEST_P(ContextAfterText, FromStartContext) {
  const TextRow& row = GetParam();
  // Comparing printed forms checks the six fields and the error at once. The whole text goes
  // through in one call, so a row pins the context after its last character, not those passed on
  // the way.
  EXPECT_EQ(toString(contextAfterAllText(EscapeContext{}, row.text)), row.context) << row.text;
}

// An href value starts at urlPartNone, moves to urlPartPreQuery at its first character that is not
// a blank, and to urlPartQueryOrFrag once "?" or "#" is read, even as a character reference. After
// x a slash divides, so x/ stays in stateJS and expects an operand again, while x=/ opens a
// regexp. Script comments leave the JS context alone, so x // c is still jsCtxDivOp. An end tag
// needs the exact name: in a</scriptx> the "<" is an operator and the "/" opens a regexp.
const TextRow kTextRows[] = {
    {"", ctx("stateText")},
    {"Hello, World!", ctx("stateText")},
    {"I <3 Ponies!", ctx("stateText")},
    {"a<", ctx("stateText")},
    {"</", ctx("stateText")},
    {"</ a", ctx("stateText")},
    {"<a", ctx("stateTag")},
    {"<a ", ctx("stateTag")},
    {"<a>", ctx("stateText")},
    {"</a", ctx("stateTag")},
    {"<x:y-z", ctx("stateTag")},
    {"<a href", ctx("stateAttrName", "delimNone", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a on", ctx("stateAttrName", "delimNone", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a href ", ctx("stateAfterName", "delimNone", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a style  =  ", ctx("stateBeforeValue", "delimNone", "urlPartNone", "jsCtxRegexp", "attrStyle")},
    {"<a checked title", ctx("stateAttrName")},
    {"<a href=", ctx("stateBeforeValue", "delimNone", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a href=x", ctx("stateURL", "delimSpaceOrTagEnd", "urlPartPreQuery", "jsCtxRegexp", "attrURL")},
    {"<a href=x ", ctx("stateTag")},
    {"<a href=>", ctx("stateText")},
    {"<a href=x>", ctx("stateText")},
    {"<a href ='", ctx("stateURL", "delimSingleQuote", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a href=''", ctx("stateTag")},
    {"<a href= \"", ctx("stateURL", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a href=\"\"", ctx("stateTag")},
    {"<a title=\"", ctx("stateAttr", "delimDoubleQuote")},
    {"<a HREF='http:", ctx("stateURL", "delimSingleQuote", "urlPartPreQuery", "jsCtxRegexp", "attrURL")},
    {"<a Href='/", ctx("stateURL", "delimSingleQuote", "urlPartPreQuery", "jsCtxRegexp", "attrURL")},
    {"<a href=\"  ", ctx("stateURL", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a href=\"/search?q=",
     ctx("stateURL", "delimDoubleQuote", "urlPartQueryOrFrag", "jsCtxRegexp", "attrURL")},
    {"<a href=\"#top", ctx("stateURL", "delimDoubleQuote", "urlPartQueryOrFrag", "jsCtxRegexp", "attrURL")},
    {"<a href=\"x&#63;", ctx("stateURL", "delimDoubleQuote", "urlPartQueryOrFrag", "jsCtxRegexp", "attrURL")},
    {"<a data-href=\"", ctx("stateURL", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a xlink:href='", ctx("stateURL", "delimSingleQuote", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a xmlns:svg='", ctx("stateURL", "delimSingleQuote", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a g:tweetUrl='", ctx("stateURL", "delimSingleQuote", "urlPartNone", "jsCtxRegexp", "attrURL")},
    {"<a svg:onload='", ctx("stateJS", "delimSingleQuote", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a style=\"", ctx("stateCSS", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrStyle")},
    {"<a onclick=\"", ctx("stateJS", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a onclick=\"//foo",
     ctx("stateJSLineCmt", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a onclick='//foo\n", ctx("stateJS", "delimSingleQuote", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a onclick=\"x=/",
     ctx("stateJSRegexp", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a onclick=\"x/", ctx("stateJS", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a onclick=\"x", ctx("stateJS", "delimDoubleQuote", "urlPartNone", "jsCtxDivOp", "attrScript")},
    // Character references in values are decoded before the value is read.
    {"<a onclick=\"x=&quot;",
     ctx("stateJSDqStr", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrScript")},
    {"<a onclick=\"x=&quot;y&quot;",
     ctx("stateJS", "delimDoubleQuote", "urlPartNone", "jsCtxDivOp", "attrScript")},
    {"<img alt=\"1>2\">", ctx("stateText")},
    {"<script>", ctx("stateJS", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<SCRIPT>", ctx("stateJS", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script>foo", ctx("stateJS", "delimNone", "urlPartNone", "jsCtxDivOp", "attrNone", "elementScript")},
    {"<script>x=/",
     ctx("stateJSRegexp", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script>x=/[/]",
     ctx("stateJSRegexp", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script>x=/a/", ctx("stateJS", "delimNone", "urlPartNone", "jsCtxDivOp", "attrNone", "elementScript")},
    {"<script>x=\"",
     ctx("stateJSDqStr", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script>x=\"\\\"",
     ctx("stateJSDqStr", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script>x='\\'",
     ctx("stateJSSqStr", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script>x='a'", ctx("stateJS", "delimNone", "urlPartNone", "jsCtxDivOp", "attrNone", "elementScript")},
    {"<script>x = 1 /* c",
     ctx("stateJSBlockCmt", "delimNone", "urlPartNone", "jsCtxDivOp", "attrNone", "elementScript")},
    {"<script>x // c",
     ctx("stateJSLineCmt", "delimNone", "urlPartNone", "jsCtxDivOp", "attrNone", "elementScript")},
    {"<script>x // c\xE2\x80\xA8",
     ctx("stateJS", "delimNone", "urlPartNone", "jsCtxDivOp", "attrNone", "elementScript")},
    {"<script></script>", ctx("stateText")},
    {"<script>x</SCRIPT >", ctx("stateText")},
    {"<script>a</scriptx>",
     ctx("stateJSRegexp", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script type=\"text/template\">", ctx("stateText")},
    {"<script type=\"text/javascript\">",
     ctx("stateJS", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script type=\" application/json ; x\">",
     ctx("stateJS", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementScript")},
    {"<script type=\"TEXT/JAVASCRIPT\">", ctx("stateText")},
    {"<script type=\"",
     ctx("stateAttr", "delimDoubleQuote", "urlPartNone", "jsCtxRegexp", "attrScriptType", "elementScript")},
    {"<style>", ctx("stateCSS", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>p { color: \"",
     ctx("stateCSSDqStr", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>p { font: 'x",
     ctx("stateCSSSqStr", "delimNone", "urlPartPreQuery", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>a { background: url(",
     ctx("stateCSSURL", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>a { background: URL ( '",
     ctx("stateCSSSqURL", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>a { background: url(\"/foo?",
     ctx("stateCSSDqURL", "delimNone", "urlPartQueryOrFrag", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>a { background: url(x) ",
     ctx("stateCSS", "delimNone", "urlPartPreQuery", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>a { background: myurl(",
     ctx("stateCSS", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    // A CSS escape that decodes to "?" moves the URL past its path.
    {"<style>a { background: url(\"x\\3f ",
     ctx("stateCSSDqURL", "delimNone", "urlPartQueryOrFrag", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>/* x",
     ctx("stateCSSBlockCmt", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>// x",
     ctx("stateCSSLineCmt", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style>// x\f", ctx("stateCSS", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementStyle")},
    {"<style></style>", ctx("stateText")},
    {"<textarea>",
     ctx("stateRCDATA", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementTextarea")},
    {"<textarea><p>",
     ctx("stateRCDATA", "delimNone", "urlPartNone", "jsCtxRegexp", "attrNone", "elementTextarea")},
    {"<title>x</title>", ctx("stateText")},
    {"<!-- x", ctx("stateHTMLCmt")},
    {"<!-- <a href=\" -->", ctx("stateText")},
    // Errors while reading text.
    {"<a \"", errCtx("\"\\\"\" in attribute name: \" \\\"\"")},
    // Only the first 32 characters are quoted.
    {"<a x\"0123456789abcdefghijklmnopqrstuvwxyz",
     errCtx("\"\\\"\" in attribute name: \" x\\\"0123456789abcdefghijklmnopqrs\"")},
    {"<a =", errCtx("expected space, attr name, or end of tag, but got \"=\"")},
    {"<a href=x\"", errCtx("\"\\\"\" in unquoted attr: \"x\\\"\"")},
    {"<a href=a=b", errCtx("\"=\" in unquoted attr: \"a=b\"")},
    {"<a title=`x`", errCtx("\"`\" in unquoted attr: \"`x`\"")},
    {"<script>\"\\", errCtx("unfinished escape sequence in JS string: \"\\\\\"")},
    {"<script>x=/[", errCtx("unfinished JS regexp charset: \"[\"")},
    {"<style>a{b:\"\\", errCtx("unfinished escape sequence in CSS string: \"\\\\\"")},
};

// Tests are named by index from zero, as in Rows/ContextAfterText.FromStartContext/0, so a row put
// in the middle renumbers those after it. The text printed on failure is the steadier way to find
// a row.
INSTANTIATE_TEST_SUITE_P(Rows, ContextAfterText, testing::ValuesIn(kTextRows));

TEST(ContextPrinting, StartAndErrorContexts) {
  // This is the context ctx spells with its default arguments. If a start value changes, those
  // defaults must change with it.
  EXPECT_EQ(toString(EscapeContext{}),
            "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}");
  // Each of the six fields gets a value other than its start value, so one that is left out or
  // printed in the wrong place shows up. The error stays unset, hence the "<nil>" at the end.
  EscapeContext c;
  c.state = EscState::CSSSqURL;
  c.delim = Delim::SpaceOrTagEnd;
  c.urlPart = UrlPart::Unknown;
  c.jsCtx = JsCtx::Unknown;
  c.attr = AttrKind::ScriptType;
  c.element = Element::Title;
  EXPECT_EQ(toString(c),
            "{stateCSSSqURL delimSpaceOrTagEnd urlPartUnknown jsCtxUnknown "
            "attrScriptType elementTitle <nil>}");
}

TEST(EscapeErrorText, FormsByWhatIsKnown) {
  // One error is filled in step by step and each check relies on the fields set before it, so the
  // order of the steps matters.
  EscapeError e;
  e.description = "d";
  EXPECT_EQ(e.text(), "htmlmode: d");
  e.templateName = "t";
  EXPECT_EQ(e.text(), "htmlmode:t: d");
  // Until now the line counted as unknown and was left out, without a stray number or colon after
  // the name.
  e.line = 7;
  EXPECT_EQ(e.text(), "htmlmode:t:7: d");
  // A node position carries its own name, line and column, so it replaces both earlier parts:
  // "src:3:4" stands where "t:7" stood, although templateName and line are still set.
  e.nodePosition = "src:3:4";
  EXPECT_EQ(e.text(), "htmlmode:src:3:4: d");
}

struct JsCtxRow {
  std::string_view text;
  // The context before the text, and also the answer when the text holds nothing but blanks.
  JsCtx preceding;
  JsCtx expected;
};

// From the fourth row on, preceding is the opposite of expected, so a function that merely handed
// back its argument would fail. The first three rows want just that, as an empty or blank text has
// no token to decide by.
TEST(NextJsCtx, Rows) {
  // Runs of "+" or "-" are judged by parity: "x++" ends an operand, but the third sign of "x+++"
  // is a binary operator. The dot of "42." belongs to the number, while "x." ends in an operator.
  // A keyword must be the whole identifier, "$" included, so "returns" and "$in" are operands, yet
  // the property in "a.void" is still taken as the keyword. U+2028 and U+2029 at the end are
  // skipped like blanks.
  const JsCtxRow rows[] = {
      {"", JsCtx::Regexp, JsCtx::Regexp},
      {"", JsCtx::DivOp, JsCtx::DivOp},
      {" \t\n", JsCtx::DivOp, JsCtx::DivOp},
      {"x", JsCtx::Regexp, JsCtx::DivOp},
      {"x ", JsCtx::Regexp, JsCtx::DivOp},
      {"x+", JsCtx::DivOp, JsCtx::Regexp},
      {"x++", JsCtx::Regexp, JsCtx::DivOp},
      {"x+++", JsCtx::DivOp, JsCtx::Regexp},
      {"x--", JsCtx::Regexp, JsCtx::DivOp},
      {"-", JsCtx::DivOp, JsCtx::Regexp},
      {"42.", JsCtx::Regexp, JsCtx::DivOp},
      {"x.", JsCtx::DivOp, JsCtx::Regexp},
      {".", JsCtx::DivOp, JsCtx::Regexp},
      {"return", JsCtx::DivOp, JsCtx::Regexp},
      {"return ", JsCtx::DivOp, JsCtx::Regexp},
      {"returns", JsCtx::Regexp, JsCtx::DivOp},
      {"typeof", JsCtx::DivOp, JsCtx::Regexp},
      {"a.void", JsCtx::DivOp, JsCtx::Regexp},
      {"$in", JsCtx::Regexp, JsCtx::DivOp},
      {")", JsCtx::Regexp, JsCtx::DivOp},
      {"]", JsCtx::Regexp, JsCtx::DivOp},
      {"}", JsCtx::DivOp, JsCtx::Regexp},
      {"x = ", JsCtx::DivOp, JsCtx::Regexp},
      {"x\xE2\x80\xA8", JsCtx::Regexp, JsCtx::DivOp},
      {"=\xE2\x80\xA9", JsCtx::DivOp, JsCtx::Regexp},
      {"'", JsCtx::Regexp, JsCtx::DivOp},
  };
  for (const JsCtxRow& row : rows) {
    // The quotes around the text make the empty and blank rows visible in a failure.
    EXPECT_EQ(nextJsCtx(row.text, row.preceding), row.expected) << '"' << row.text << '"';
  }
}

TEST(IsJsMimeType, Rows) {
  // Blanks around the type are cut off, U+00A0 among them, and whatever follows ";" is ignored, so
  // "application/x-javascript;charset=utf-8" is judged as "application/x-javascript".
  for (std::string_view yes :
       {"text/javascript", "application/json", "text/javascript1.5", " text/ecmascript ",
        "application/x-javascript;charset=utf-8", "\u00a0text/jscript"}) {
    EXPECT_TRUE(isJsMimeType(yes)) << yes;
  }
  // Matching minds case, and the version suffix is not open-ended: 1.5 is accepted and 1.6 is not.
  // The part before ";" decides, so a script type that comes after it does not count. In kTextRows
  // the body of a script with a refused type is read as plain text.
  for (std::string_view no : {"", "text/template", "Text/JavaScript", "text/javascript1.6", "module",
                              "text/plain; text/javascript"}) {
    EXPECT_FALSE(isJsMimeType(no)) << no;
  }
}

TEST(DerivedTemplateName, FieldsThatDifferFromStart) {
  EscapeContext c;
  // The start context adds no suffix, so a template invoked from plain text keeps its own name.
  EXPECT_EQ(derivedTemplateName("t", c), "t");
  c.state = EscState::JS;
  // State and element now differ from the start context and are appended in printing order. The
  // four fields between them are at their start values and leave no trace in the name.
  c.element = Element::Script;
  EXPECT_EQ(derivedTemplateName("t", c), "t$htmlmode_stateJS_elementScript");
  EscapeContext attr;
  attr.state = EscState::URL;
  attr.delim = Delim::DoubleQuote;
  attr.urlPart = UrlPart::PreQuery;
  // Set although the state is a URL: the name is built from the fields as they stand, whether or
  // not they matter in that state. The element is left at its start value and so is missing from
  // the expected name.
  attr.jsCtx = JsCtx::DivOp;
  attr.attr = AttrKind::URL;
  EXPECT_EQ(derivedTemplateName("row", attr),
            "row$htmlmode_stateURL_delimDoubleQuote_urlPartPreQuery_jsCtxDivOp_attrURL");
}

TEST(Nudge, OnlyTagAndValueStatesMove) {
  EscapeContext tag = contextAfterAllText({}, "<a ");
  EXPECT_EQ(toString(nudge(tag)), ctx("stateAttrName"));
  EscapeContext before = contextAfterAllText({}, "<a href=");
  // No quote has been read, so the value is an unquoted one that a blank or ">" ends, hence
  // delimSpaceOrTagEnd. The attribute kind has done its work by choosing stateURL and is back at
  // attrNone, whereas reading href=x as text keeps attrURL.
  EXPECT_EQ(toString(nudge(before)), ctx("stateURL", "delimSpaceOrTagEnd"));
  EscapeContext onclick = contextAfterAllText({}, "<a onclick=");
  // attrScript chooses stateJS in the same way, and the JS context is jsCtxRegexp because an
  // operand is expected first.
  EXPECT_EQ(toString(nudge(onclick)), ctx("stateJS", "delimSpaceOrTagEnd"));
  EscapeContext after = contextAfterAllText({}, "<a href ");
  // No "=" followed the name, so a new attribute begins and the attrURL of the one before it is
  // dropped.
  EXPECT_EQ(toString(nudge(after)), ctx("stateAttrName"));
  EscapeContext text;
  EXPECT_EQ(nudge(text), text);
}

TEST(JoinContexts, Rows) {
  EscapeContext text;
  EscapeContext tag = contextAfterAllText({}, "<a ");
  // pre and query differ in urlPart alone, and jsDiv and jsRe below differ in jsCtx alone. These
  // are the differences the joins absorb without an error.
  EscapeContext pre = contextAfterAllText({}, "<a href=\"x");
  EscapeContext query = contextAfterAllText({}, "<a href=\"x?");
  EscapeContext jsDiv = contextAfterAllText({}, "<script>x");
  EscapeContext jsRe = contextAfterAllText({}, "<script>x=");
  EXPECT_EQ(joinContexts(text, text, "if", at("t:1:0")), text);
  // Both branches are in a URL but at different parts of it, so the part becomes unknown and the
  // join still succeeds. Failure is put off until a value is printed there, as in the "ambiguous
  // context within a URL" row of escape_test.cc.
  EXPECT_EQ(toString(joinContexts(pre, query, "if", at("t:1:0"))),
            ctx("stateURL", "delimDoubleQuote", "urlPartUnknown", "jsCtxRegexp", "attrURL"));
  // Here too the join passes, and an error comes only if a "/" follows that could divide or open a
  // regexp.
  EXPECT_EQ(toString(joinContexts(jsDiv, jsRe, "if", at("t:1:0"))),
            ctx("stateJS", "delimNone", "urlPartNone", "jsCtxUnknown", "attrNone", "elementScript"));
  // A tag joins an attribute name: nudging the tag makes them equal.
  EscapeContext name = nudge(tag);
  EXPECT_EQ(toString(joinContexts(tag, name, "with", at("t:1:0"))), ctx("stateAttrName"));
  // An unquoted value joins the state before it.
  EscapeContext value = contextAfterAllText({}, "<p title=x");
  // This one is in stateBeforeValue, and nudging it gives stateAttr with delimSpaceOrTagEnd, which
  // equals value. That is what lets an {{if}} without an {{else}} supply an unquoted value.
  EscapeContext beforeValue = contextAfterAllText({}, "<p title=");
  EXPECT_EQ(toString(joinContexts(value, beforeValue, "if", at("t:1:0"))),
            ctx("stateAttr", "delimSpaceOrTagEnd"));
  // Nudging does not help this pair: text stays text and the tag becomes an attribute name, so the
  // states still differ.
  EscapeContext bad = joinContexts(text, tag, "range", at("t:2:5"));
  // Must stop the test on failure, because the next check dereferences bad.err.
  ASSERT_TRUE(bad.isError());
  // The message shows the contexts as they were passed in, so the second one is stateTag and not
  // the nudged stateAttrName.
  EXPECT_EQ(bad.err->text(), "htmlmode:t:2:5: {{range}} branches end in different contexts: " +
                                 ctx("stateText") + ", " + ctx("stateTag"));
  // The first error wins.
  EXPECT_EQ(joinContexts(bad, text, "if", at("x:1:1")), bad);
  // The error may come from either side. It is returned unchanged, with its own t:2:5 rather than
  // the x:1:1 of this join, so the report names the place that failed first.
  EXPECT_EQ(joinContexts(text, bad, "if", at("x:1:1")), bad);
}

}  // namespace
}  // namespace tmpl
