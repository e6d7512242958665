// Parsing of template texts: each row is a text and either the source form
// of the parsed top-level tree or the full error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/parse/parser.h"
#include "template/parse/tree.h"

namespace tmpl {
namespace {

// Success and failure share one string, so a single comparison serves both kinds of row. Which
// table a row stands in does not affect how it is checked: a row that expects an error works among
// the accepted texts, and the reverse.
struct Row {
  // Passed to the parser byte for byte. Rows may hold invalid UTF-8 such as "\xff", which comes
  // back unchanged in plain text but is an unrecognized character inside an action.
  std::string text;
  // Compared whole, so an error row fixes the wording, the template name "t" and the line number
  // together. The source form is rebuilt from the tree and may differ from the text: "{{ $x  :=  .
  // }}" comes back as "{{$x := .}}", with the blanks normalized.
  std::string expected;  // source form, or the error when it starts with "template: "
};

// Folds the parse result into one string: the error text, or the source form of the tree named
// "t". Bodies of define and block go to trees of their own and do not show up here. So a text with
// nothing but a define gives an empty string, and "{{block \"b\" .}}body{{end}}" gives "{{template
// \"b\" .}}", leaving the body unchecked by these rows.
std::string parseToSource(const std::string& text) {
  // The name "t" matters twice: it starts each error as "template: t:" and it picks the top-level
  // tree below. The expected texts depend on it.
  auto trees = parseTemplateText("t", text);
  // Must come before value() is used, since a failed parse has no trees to walk.
  if (!trees.ok()) return trees.error().text();
  // One text can yield several trees, one for each define or block besides the top level, so the
  // right one is found by name and not by position.
  for (const auto& tree : trees.value()) {
    if (tree->name == "t") return tree->root->toSource();
  }
  // Differs from every expected text in the tables, so a result without a top-level tree fails its
  // row instead of passing as an empty source form.
  return "<no top-level tree>";
}

// PrintToString quotes the text and escapes line feeds and unprintable bytes, so rows that differ
// in "\r" or "\x01" can be told apart in a failure report.
void PrintTo(const Row& row, std::ostream* os) { *os << testing::PrintToString(row.text); }

// Holds no state. Both tables are instantiated on this one fixture, so a new table needs just
// another array of Row and an instantiation with a prefix of its own.
class ParseTable : public ::testing::TestWithParam<Row> {};

TEST_P(ParseTable, SourceFormOrError) {
  const Row& row = GetParam();
  // The text is added to the message because a mismatch otherwise shows the two results but not
  // the input as it was written. EXPECT is enough here, as nothing after it depends on the
  // outcome.
  EXPECT_EQ(parseToSource(row.text), row.expected) << "text: " << row.text;
}

// Texts that parse, with the source form rebuilt from the tree.
const Row kAccepted[] = {
    {"Hello {{.}}\n", "Hello {{.}}\n"},
    {"", ""},
    {"plain text only", "plain text only"},
    {"{{.A.B}}", "{{.A.B}}"},
    {"{{.A .B}}", "{{.A .B}}"},
    {"{{$}}", "{{$}}"},
    {"{{$.A}}", "{{$.A}}"},
    {"{{$x := 1}}{{$x.a.b}}", "{{$x := 1}}{{$x.a.b}}"},
    {"{{$x := $x}}", "{{$x := $x}}"},
    {"{{ $x  :=  . }}{{ $x }}", "{{$x := .}}{{$x}}"},
    {"{{$x .}}", "template: t:1: undefined variable \"$x\""},
    {"{{printf \"%d\" 1 | len}}", "{{printf \"%d\" 1 | len}}"},
    {"{{.x | }}", "{{.x}}"},
    {"{{(printf).x}}", "{{(printf).x}}"},
    {"{{printf.x.y}}", "{{printf.x.y}}"},
    {"{{(1) (2)}}", "{{(1) (2)}}"},
    {"{{.a | (1)}}", "{{.a | (1)}}"},
    {"{{(.a | len) | printf \"%d\"}}", "{{(.a | len) | printf \"%d\"}}"},
    {"{{nil}}", "{{nil}}"},
    {"{{true}} {{false}}", "{{true}} {{false}}"},
    {"{{-3}}", "{{-3}}"},
    {"{{.héllo}}", "{{.héllo}}"},
    {"{{'a'}} {{'\\n'}} {{1+2i}} {{0x1F}} {{1e3}} {{.5}}",
     "{{'a'}} {{'\\n'}} {{1+2i}} {{0x1F}} {{1e3}} {{.5}}"},
    {"{{\"a\\tb\"}} {{`raw`}}", "{{\"a\\tb\"}} {{`raw`}}"},
    // Trim markers and comments.
    {"a \n{{- 3}}", "a{{3}}"},
    {"{{3 -}} \r\n\t b", "{{3}}b"},
    {"a  {{- /* c */ -}}  b", "ab"},
    {"{{/* a */}}", ""},
    {"x{{/* a\nb */}}y", "xy"},
    {"a \u00a0{{- 3}}", "a \u00a0{{3}}"},  // only ASCII blanks are trimmed
    // A trim before {{end}} leaves a body text of one "{"; the source form
    // prints it as it is, though "{{{" would not read back the same.
    {"{{if.}}{ {{- end}}", "{{if .}}{{{end}}"},
    // Control structures.
    {"{{if .}}A{{end}}", "{{if .}}A{{end}}"},
    {"{{if .}}A{{else}}B{{end}}", "{{if .}}A{{else}}B{{end}}"},
    {"{{if .}}A{{else if .}}B{{else}}C{{end}}", "{{if .}}A{{else}}{{if .}}B{{else}}C{{end}}{{end}}"},
    {"{{if 1}}a{{else if 2}}b{{else if 3}}c{{end}}",
     "{{if 1}}a{{else}}{{if 2}}b{{else}}{{if 3}}c{{end}}{{end}}{{end}}"},
    {"{{if .}}A{{else  if .}}B{{end}}", "{{if .}}A{{else}}{{if .}}B{{end}}{{end}}"},
    {"{{range $i, $e := .}}{{$i}}{{$e}}{{end}}", "{{range $i, $e := .}}{{$i}}{{$e}}{{end}}"},
    {"{{range .}}a{{else}}b{{end}}", "{{range .}}a{{else}}b{{end}}"},
    {"{{with $x := .}}{{$x}}{{end}}", "{{with $x := .}}{{$x}}{{end}}"},
    {"{{$x := 1}}{{if .}}{{$y := 2}}{{end}}{{$x}}", "{{$x := 1}}{{if .}}{{$y := 2}}{{end}}{{$x}}"},
    {"{{template \"x\"}}", "{{template \"x\"}}"},
    {"{{template `x` .}}", "{{template \"x\" .}}"},
    {"{{template \"a\\\"b\" $x := 1}}{{$x}}", "{{template \"a\\\"b\" $x := 1}}{{$x}}"},
    {"{{block \"b\" .}}body{{end}}", "{{template \"b\" .}}"},
    {"{{define \"a\"}}x{{end}}", ""},
    {"{{ define \"a\"}}x{{end}}rest", "rest"},
    {"{{.}}\r\n", "{{.}}\r\n"},
    {"\xff{{.}}\xfe", "\xff{{.}}\xfe"},
};
// Some rows show a form that differs from the text. An "else if" is stored as an if inside the
// else branch, so it prints as a nested {{if}} with an {{end}} of its own: three conditions in a
// chain end in three {{end}}s. An empty last stage is dropped, so "{{.x | }}" prints as "{{.x}}".
// "{{$x := $x}}" parses because the variable is declared before its value is read. A raw template
// name is printed in double quotes.
INSTANTIATE_TEST_SUITE_P(Accepted, ParseTable, ::testing::ValuesIn(kAccepted));

// Every message of the parse table, with its line.
const Row kRejected[] = {
    // Lexical errors.
    // At the top level a lexical error is reported as an unexpected token.
    {"{{/* x", "template: t:1: unexpected unclosed comment in input"},
    {"a{{/* a */ }}", "template: t:1: unexpected comment ends before closing delimiter in input"},
    {"{{/*\n\n*/ x}}", "template: t:1: unexpected comment ends before closing delimiter in input"},
    {"{{if .}}{{/* x", "template: t:1: unexpected unclosed comment in input"},
    {"{{(1}}", "template: t:1: unclosed left paren"},
    {"{{", "template: t:1: unexpected unclosed action in command"},
    {"\n\n{{.x\n}}", "template: t:3: unclosed action"},
    {"{{.\r}}", "template: t:1: unclosed action"},
    {"{{.x:}}", "template: t:1: expected :="},
    {"{{:}}", "template: t:1: unexpected expected := in command"},
    // A ")" without an open parenthesis is a lexical error, found before the
    // parser sees any token for it.
    {"{{1)}}", "template: t:1: unexpected right paren U+0029 ')'"},
    {"{{(1))}}", "template: t:1: unexpected right paren U+0029 ')'"},
    {"{{1 | printf \"%d\" )}}", "template: t:1: unexpected right paren U+0029 ')'"},
    {"{{)}}", "template: t:1: unexpected unexpected right paren U+0029 ')' in command"},
    {"{{\x01}}", "template: t:1: unexpected unrecognized character in action: U+0001 in command"},
    {"{{\xff}}",
     "template: t:1: unexpected unrecognized character in action: U+FFFD '\xef\xbf\xbd' in command"},
    {"{{1 \x7f}}", "template: t:1: unrecognized character in action: U+007F"},
    {"{{.x#}}", "template: t:1: unexpected bad character U+0023 '#' in command"},
    {"{{1 .x#}}", "template: t:1: bad character U+0023 '#'"},
    {"{{1 $x+}}", "template: t:1: bad character U+002B '+'"},
    {"{{1 abc\xff}}", "template: t:1: bad character U+FFFD '\xef\xbf\xbd'"},
    {"{{'a}}", "template: t:1: unexpected unterminated character constant in command"},
    {"{{1 'a\n'}}", "template: t:1: unterminated character constant"},
    {"{{\"abc}}", "template: t:1: unexpected unterminated quoted string in command"},
    {"{{1 \"a\\\n\"}}", "template: t:1: unterminated quoted string"},
    {"{{`abc}}", "template: t:1: unexpected unterminated raw quoted string in command"},
    {"{{1a}}", "template: t:1: unexpected bad number syntax: \"1a\" in command"},
    {"{{1 1+2}}", "template: t:1: bad number syntax: \"1+2\""},
    {"{{1 0x1g}}", "template: t:1: bad number syntax: \"0x1g\""},
    {"{{3  -}}", "template: t:1: illegal number syntax: \"-\""},
    // Readings of numbers and strings.
    {"{{'ab'}}", "template: t:1: malformed character constant: 'ab'"},
    {"{{''}}", "template: t:1: invalid syntax"},
    {"{{'\\\"'}}", "template: t:1: invalid syntax"},
    {"{{0x}}", "template: t:1: illegal number syntax: \"0x\""},
    {"{{1e400}}", "template: t:1: illegal number syntax: \"1e400\""},
    {"{{18446744073709551616}}", "template: t:1: integer overflow: \"18446744073709551616\""},
    {"{{-9223372036854775809}}", "template: t:1: integer overflow: \"-9223372036854775809\""},
    {"{{08}}", "template: t:1: integer overflow: \"08\""},
    {"{{0x1.5}}", "template: t:1: illegal number syntax: \"0x1.5\""},
    {"{{.}}", "{{.}}"},
    {"{{0x1+2i}}", "template: t:1: illegal number syntax: \"0x1+2i\""},
    {"{{1+i}}", "template: t:1: illegal number syntax: \"1+i\""},
    {"{{1e400+1i}}", "template: t:1: illegal number syntax: \"1e400+1i\""},
    {"{{\"\\q\"}}", "template: t:1: invalid syntax"},
    {"{{\"\\'\"}}", "template: t:1: invalid syntax"},
    {"{{\"\\400\"}}", "template: t:1: invalid syntax"},
    {"{{template \"\\q\"}}", "template: t:1: invalid syntax"},
    {"{{define \"\\q\"}}{{end}}", "template: t:1: invalid syntax"},
    // Grammar.
    {"{{end}}", "template: t:1: unexpected {{end}}"},
    {"a\n{{else}}", "template: t:2: unexpected {{else}}"},
    {"{{if .}}{{end}}{{end}}", "template: t:1: unexpected {{end}}"},
    {"{{if .}}", "template: t:1: unexpected EOF"},
    {"{{if .}}\n\n", "template: t:3: unexpected EOF"},
    {"{{define \"a\"}}x", "template: t:1: unexpected EOF"},
    {"{{ }}", "template: t:1: missing value for command"},
    {"{{}}", "template: t:1: missing value for command"},
    {"{{if}}{{end}}", "template: t:1: missing value for if"},
    {"{{range}}{{end}}", "template: t:1: missing value for range"},
    {"{{with}}{{end}}", "template: t:1: missing value for with"},
    {"{{block \"x\"}}{{end}}", "template: t:1: missing value for block clause"},
    {"{{( )}}", "template: t:1: missing value for parenthesized pipeline"},
    {"{{(1 | )}}", "{{(1)}}"},
    {"{{. | \"x\"}}", "template: t:1: non executable command in pipeline stage 2"},
    {"{{.a | len | 1}}", "template: t:1: non executable command in pipeline stage 3"},
    {"{{1 | nil}}", "template: t:1: non executable command in pipeline stage 2"},
    {"{{1 | .}}", "template: t:1: non executable command in pipeline stage 2"},
    {"{{1 | true}}", "template: t:1: non executable command in pipeline stage 2"},
    {"{{with $a, $b := .}}{{end}}", "template: t:1: too many declarations in with"},
    {"{{$a, $b := .}}", "template: t:1: too many declarations in command"},
    {"{{range $a, $b, $c := .}}{{end}}", "template: t:1: too many declarations in range"},
    {"{{range $a, $b}}{{end}}", "template: t:1: undefined variable \"$b\""},
    {"{{if .}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
    {"{{with .}}A{{else if .}}B{{end}}", "template: t:1: unexpected <if> in input"},
    {"{{range .}}{{else if .}}{{end}}", "template: t:1: unexpected <if> in input"},
    {"{{end x}}", "template: t:1: unexpected \"x\" in end"},
    {"{{else .}}", "template: t:1: unexpected <.> in else"},
    {"{{end \"abcdefghijklmnop\"}}", "template: t:1: unexpected \"\\\"abcdefghi\"... in end"},
    {"{{end \"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}}",
     "template: t:1: unexpected \"\\\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\\"\"... in end"},
    {"{{template x}}", "template: t:1: unexpected \"x\" in template clause"},
    {"{{template}}", "template: t:1: unexpected \"}}\" in template clause"},
    {"{{block .}}{{end}}", "template: t:1: unexpected <.> in block clause"},
    {"{{block \"x\" .}}a{{else}}b{{end}}", "template: t:1: unexpected {{else}} in block clause"},
    {"{{block \"x\" .}}\n\n{{else}}{{end}}", "template: t:1: unexpected {{else}} in block clause"},
    {"{{define x}}", "template: t:1: unexpected \"x\" in define clause"},
    {"{{define \"x\" .}}", "template: t:1: unexpected <.> in define clause"},
    {"{{define \"x\"}}a{{else}}b{{end}}", "template: t:1: unexpected {{else}} in define clause"},
    {"{{if .}}{{define \"a\"}}{{end}}{{end}}", "template: t:1: unexpected <define> in command"},
    {"{{|}}", "template: t:1: unexpected \"|\" in command"},
    {"{{1 || 2}}", "template: t:1: unexpected \"|\" in command"},
    {"{{ /* x */ }}", "template: t:1: unexpected \"/\" in command"},
    {"{{if .x :=}}{{end}}", "template: t:1: unexpected \":=\" in operand"},
    {"{{$x := 1}}{{$x = 2}}", "template: t:1: unexpected \"=\" in operand"},
    {"{{.x,}}", "template: t:1: unexpected \",\" in operand"},
    {"{{.}x}}", "template: t:1: unexpected \"}\" in operand"},
    {"{{nofunc}}", "template: t:1: function \"nofunc\" not defined"},
    {"{{\xc3\xa9t\xc3\xa9}}", "template: t:1: function \"\xc3\xa9t\xc3\xa9\" not defined"},
    {"{{$x}}", "template: t:1: undefined variable \"$x\""},
    {"{{$x.y}}", "template: t:1: undefined variable \"$x\""},
    {"{{$x := 1}}{{if .}}{{$y := 2}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
    {"{{with $x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
    {"{{$x := 1}}{{define \"a\"}}{{$x}}{{end}}", "template: t:1: undefined variable \"$x\""},
    {"{{true.x}}", "template: t:1: unexpected . after term \"true\""},
    {"{{\"x\".y}}", "template: t:1: unexpected . after term \"\\\"x\\\"\""},
    {"{{1 nil.x}}", "template: t:1: unexpected . after term \"nil\""},
    {"{{define \"a\"}}y{{end}}{{define \"a\"}}x{{end}}",
     "template: t:1: template: multiple definition of template \"a\""},
    {"{{define \"t\"}}y{{end}}x", "template: t:1: template: multiple definition of template \"t\""},
    // Line numbers count line feeds in texts, comments, trimmed blanks and raw strings.
    {"{{/* a\nb\nc */}}\n{{nofunc}}", "template: t:4: function \"nofunc\" not defined"},
    {"{{`a\nb`}}{{nofunc}}", "template: t:2: function \"nofunc\" not defined"},
    {"x\n\n{{- nofunc}}", "template: t:3: function \"nofunc\" not defined"},
    {"{{3 -}}\n\n{{nofunc}}", "template: t:3: function \"nofunc\" not defined"},
    {"{{if .}}\n{{else}}\n{{else}}{{end}}", "template: t:3: expected end; found {{else}}"},
    {"{{define \"a\"}}y{{end}}\n{{define \"a\"}}x\n{{end}}",
     "template: t:3: template: multiple definition of template \"a\""},
};
INSTANTIATE_TEST_SUITE_P(Rejected, ParseTable, ::testing::ValuesIn(kRejected));

}  // namespace
}  // namespace tmpl
