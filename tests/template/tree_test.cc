// Trees as the execution and the escaping pass use them: error positions,
// node offsets, deep copies that edits do not share, and the empty rule.
#include <gtest/gtest.h>

#include <string>

#include "template/parse/parser.h"
#include "template/parse/tree.h"

namespace tmpl {
namespace {

// Parses `text` under the name "page" and gives back the tree of that name. Templates defined
// inside the text come back as separate trees and are passed over. The result is null when no tree
// has the name, so callers assert on it before they dereference it.
std::unique_ptr<Tree> parseTop(const std::string& text) {
  auto trees = parseTemplateText("page", text);
  EXPECT_TRUE(trees.ok()) << trees.error().text();
  for (auto& tree : trees.value()) {
    if (tree->name == "page") return std::move(tree);
  }
  return nullptr;
}

// The node at `index` must be an action. The result refers into the tree, so the tree has to
// outlive it, and `at` throws on a bad index instead of reading past the end.
const CommandNode& firstCommandOfNode(const Tree& tree, size_t index) {
  return *tree.root->nodes.at(index)->as<ActionNode>().pipe->cmds.at(0);
}

struct PositionRow {
  std::string text;
  size_t nodeIndex;  // which root node holds the action
  std::string location;
  std::string context;
};

// GoogleTest finds this by argument-dependent lookup and shows the template text as the parameter
// of a failing case.
void PrintTo(const PositionRow& row, std::ostream* os) { *os << row.text; }

class ErrorPositions : public ::testing::TestWithParam<PositionRow> {};

TEST_P(ErrorPositions, OfTheFirstOperand) {
  const PositionRow& row = GetParam();
  auto tree = parseTop(row.text);
  ASSERT_TRUE(tree);
  const Node& operand = *firstCommandOfNode(*tree, row.nodeIndex).args.at(0);
  ErrorContext ec = errorContext(*tree, operand);
  EXPECT_EQ(ec.location, row.location);
  EXPECT_EQ(ec.context, row.context);
}

// Locations read name:line:column, with lines counted from 1 and columns from 0. In
// "ab\ncd{{.Name}}" the dot follows "cd{{" on the second line, which gives 2:4, and the leading
// text takes root node 0, so the action is node 1. In the last row the operand is the pipeline
// inside the parentheses: its first 20 bytes end with the quote that opens "abcdefgh", and "..."
// follows.
const PositionRow kPositions[] = {
    {"{{.Name}}", 0, "page:1:2", ".Name"},
    {"ab\ncd{{.Name}}", 1, "page:2:4", ".Name"},
    {"x\n\n{{  len .}}", 1, "page:3:4", "len"},
    // A field chain stands where its second name begins.
    {"{{.A.B}}", 0, "page:1:4", ".A.B"},
    {"{{$x := .}}{{$x.A}}", 1, "page:1:15", "$x.A"},
    {"{{(len .).A}}", 0, "page:1:9", "(len .).A"},
    // Source forms longer than 20 bytes are cut.
    {"{{printf \"%s and %s\" \"abcdefgh\" 1}}", 0, "page:1:2", "printf"},
    {"{{(printf \"%s and %s\" \"abcdefgh\" 1)}}", 0, "page:1:3", "printf \"%s and %s\" \"..."},
};
INSTANTIATE_TEST_SUITE_P(Positions, ErrorPositions, ::testing::ValuesIn(kPositions));

TEST(ErrorPositions, OfDefinedTemplatesUseTheWholeText) {
  auto trees = parseTemplateText("main.html", "line1\n{{define \"a\"}}\n  {{.X}}{{end}}");
  ASSERT_TRUE(trees.ok());
  for (const auto& tree : trees.value()) {
    if (tree->name != "a") continue;
    EXPECT_EQ(tree->sourceName, "main.html");
    const Node& field = *tree->root->nodes.at(1)->as<ActionNode>().pipe->cmds.at(0)->args.at(0);
    EXPECT_EQ(errorContext(*tree, field).location, "main.html:3:4");
    return;
  }
  // Without this the test would pass with nothing checked if the definition were lost.
  FAIL() << "no tree a";
}

TEST(Lines, OfBlocksAndPipelines) {
  // An action may span lines only inside a raw string.
  auto tree = parseTop("a\n{{if `x\ny`}}{{end}}\n{{range .}}{{end}}");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->root->nodes.size(), 4u);
  const auto& ifNode = tree->root->nodes.at(1)->as<BranchNode>();
  EXPECT_EQ(ifNode.type(), NodeType::If);
  EXPECT_EQ(ifNode.line, 2);
  const auto& rangeNode = tree->root->nodes.at(3)->as<BranchNode>();
  EXPECT_EQ(rangeNode.line, 4);
  EXPECT_EQ(rangeNode.pipe->line, 4);
}

TEST(Copy, IsDeepAndEditsStayInTheCopy) {
  auto tree = parseTop(
      "<a>{{if .}}{{.X | printf \"%s\"}}{{else}}{{template \"t\" .}}{{end}}"
      "{{range $i, $e := .}}{{$e}}{{end}}{{with (len .).Y}}{{1+2i}}{{end}}");
  ASSERT_TRUE(tree);
  const std::string original = tree->root->toSource();
  auto copy = tree->copy();
  EXPECT_EQ(copy->root->toSource(), original);
  EXPECT_EQ(copy->name, tree->name);
  EXPECT_EQ(copy->text, tree->text);  // the source text is shared

  // The escaping pass appends commands, rewrites texts and renames invocations.
  auto& branch = copy->root->nodes.at(1)->as<BranchNode>();
  // This is the pipeline inside the if body, two levels below the root, so a copy that shared
  // nested lists would let the edit reach the original.
  auto& pipe = *branch.list->nodes.at(0)->as<ActionNode>().pipe;
  auto cmd = std::make_unique<CommandNode>(pipe.pos());
  cmd->args.push_back(std::make_unique<IdentifierNode>(pipe.pos(), "escaper"));
  pipe.cmds.push_back(std::move(cmd));
  copy->root->nodes.at(0)->as<TextNode>().text = "&lt;a>";
  branch.elseList->nodes.at(0)->as<TemplateNode>().name = "t$attr";

  EXPECT_EQ(tree->root->toSource(), original);
  EXPECT_EQ(copy->root->toSource(),
            "&lt;a>{{if .}}{{.X | printf \"%s\" | escaper}}{{else}}{{template \"t$attr\" .}}{{end}}"
            "{{range $i, $e := .}}{{$e}}{{end}}{{with (len .).Y}}{{1+2i}}{{end}}");

  // Node 3 is the with block. Equal source text does not prove that the parsed number was copied,
  // so its value is checked as well.
  const auto& number = copy->root->nodes.at(3)
                           ->as<BranchNode>()
                           .list->nodes.at(0)
                           ->as<ActionNode>()
                           .pipe->cmds.at(0)
                           ->args.at(0)
                           ->as<NumberNode>();
  EXPECT_TRUE(number.isComplex);
  EXPECT_EQ(number.complexValue, std::complex<double>(1, 2));
}

struct EmptyRow {
  std::string text;
  bool empty;
};

// PrintToString quotes and escapes the text, which keeps rows of white space or odd bytes readable
// in a failure.
void PrintTo(const EmptyRow& row, std::ostream* os) { *os << testing::PrintToString(row.text); }

class EmptyTemplates : public ::testing::TestWithParam<EmptyRow> {};

TEST_P(EmptyTemplates, OnlyWhiteSpaceTextsAreEmpty) {
  auto tree = parseTop(GetParam().text);
  ASSERT_TRUE(tree);
  EXPECT_EQ(isEmptyTree(tree->root.get()), GetParam().empty);
}

// The define row is empty because "body" belongs to the tree "x" and only the line break stays in
// the page. A block also invokes its template in place, so it counts as content even with an empty
// body, as do an action that only sets a variable and an if with nothing inside.
const EmptyRow kEmpty[] = {
    {"", true},
    {" \t\r\n\v\f", true},
    {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", true},  // Unicode white space
    {"{{/* comment */}}  ", true},
    {"{{define \"x\"}}body{{end}}\n", true},
    {"x", false},
    {"\xff", false},
    {"{{.}}", false},
    {"{{$x := 1}}", false},
    {"{{if .}}{{end}}", false},
    {"{{template \"x\"}}", false},
    {"{{block \"b\" .}}{{end}}", false},
};
INSTANTIATE_TEST_SUITE_P(Empty, EmptyTemplates, ::testing::ValuesIn(kEmpty));

}  // namespace
}  // namespace tmpl
