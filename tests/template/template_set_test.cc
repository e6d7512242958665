// The plain-text template set: entering parsed templates, lookups, copies
// and reading template files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "template/parse/template_set.h"

namespace tmpl {
namespace {

std::string sourceOf(const TemplateSet& set, std::string_view name) {
  auto tree = set.tree(name);
  return tree ? tree->root->toSource() : "<none>";
}

TEST(TemplateSet, NewSetHasItsOwnTemplateWithoutTree) {
  TemplateSet set("hello");
  EXPECT_EQ(set.name(), "hello");
  auto entry = set.lookup("hello");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tree, nullptr);
  EXPECT_FALSE(set.lookup("other"));
}

TEST(TemplateSet, ParseEntersTopLevelDefinesAndBlocks) {
  TemplateSet set("page");
  // The block leaves an invocation in page and its body becomes b, while the define leaves nothing
  // behind, so page is just "A" and the invocation.
  ASSERT_TRUE(set.parse("A{{block \"b\" .}}B{{end}}{{define \"d\"}}D{{template \"b\"}}{{end}}").ok());
  EXPECT_EQ(sourceOf(set, "page"), "A{{template \"b\" .}}");
  EXPECT_EQ(sourceOf(set, "b"), "B");
  EXPECT_EQ(sourceOf(set, "d"), "D{{template \"b\"}}");
  EXPECT_EQ(set.tree("d")->sourceName, "page");
  EXPECT_EQ(set.tree("d")->name, "d");
  std::vector<std::string> names;
  // Order counts in this comparison: page existed first, yet name order puts it last.
  for (const auto& t : set.templates()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "page"}));
}

TEST(TemplateSet, EmptyParsedTemplatesDoNotReplaceTrees) {
  TemplateSet set("page");
  // Both orders are tried: here the blank body comes first and gives way, below it comes second
  // and is ignored.
  ASSERT_TRUE(set.parse("{{define \"a\"}} {{end}}{{define \"a\"}}x{{end}}").ok());
  EXPECT_EQ(sourceOf(set, "a"), "x");
  ASSERT_TRUE(set.parse("{{define \"b\"}}y{{end}}{{define \"b\"}}\n{{end}}").ok());
  EXPECT_EQ(sourceOf(set, "b"), "y");
  // A later text: an empty definition keeps the tree, a non-empty one replaces it.
  ASSERT_TRUE(set.parse("{{define \"a\"}}  {{end}}{{define \"b\"}}z{{end}}").ok());
  EXPECT_EQ(sourceOf(set, "a"), "x");
  EXPECT_EQ(sourceOf(set, "b"), "z");
  // Of two empty definitions in one text the first stays.
  ASSERT_TRUE(set.parse("{{define \"c\"}} {{end}}{{define \"c\"}}\t{{end}}").ok());
  EXPECT_EQ(sourceOf(set, "c"), " ");
  // A text of only definitions leaves an empty top-level template beside them.
  TemplateSet defs("defs");
  // The newline after the definition is still top-level text. It is blank, but defs has no tree to
  // keep yet, so it is entered.
  ASSERT_TRUE(defs.parse("{{define \"x\"}}X{{end}}\n").ok());
  EXPECT_EQ(sourceOf(defs, "defs"), "\n");
}

TEST(TemplateSet, FailedParseEntersNothing) {
  TemplateSet set("page");
  ASSERT_TRUE(set.parse("old").ok());
  // The definition of a is complete before the bad action, so its absence afterwards shows that
  // nothing is entered until the whole text has parsed.
  auto status = set.parse("{{define \"a\"}}x{{end}}{{nofunc}}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "template: page:1: function \"nofunc\" not defined");
  EXPECT_FALSE(set.contains("a"));
  EXPECT_EQ(sourceOf(set, "page"), "old");
}

TEST(TemplateSet, ParseIntoANamedTemplate) {
  TemplateSet set("page");
  auto status = set.parse("part", "{{.}}!\n{{nofunc}}", nullptr);
  EXPECT_EQ(status.error().text(), "template: part:2: function \"nofunc\" not defined");
  ASSERT_TRUE(set.parse("part", "P", nullptr).ok());
  EXPECT_EQ(sourceOf(set, "part"), "P");
  EXPECT_EQ(set.tree("page"), nullptr);
}

TEST(TemplateSet, ExtraFunctionNames) {
  TemplateSet set("page");
  FunctionNamePredicate known = [](std::string_view name) { return name == "upper"; };
  EXPECT_FALSE(set.parse("{{upper .}}").ok());
  // len still resolves although the predicate accepts just upper: it adds to the built-in names
  // and does not replace them.
  ASSERT_TRUE(set.parse("page", "{{upper . | len}}", &known).ok());
  EXPECT_EQ(sourceOf(set, "page"), "{{upper . | len}}");
}

TEST(TemplateSet, CopyAndReplaceTrees) {
  TemplateSet set("page");
  ASSERT_TRUE(set.parse("<b>{{.}}</b>").ok());
  auto copy = set.copyTree("page", "page+rcdata");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "page+rcdata");
  // copyTree hands back the very tree it entered, so this edit shows through the set under the new
  // name, while page keeps its own nodes.
  copy->root->nodes.at(0)->as<TextNode>().text = "&lt;b>";
  EXPECT_EQ(sourceOf(set, "page"), "<b>{{.}}</b>");
  EXPECT_EQ(sourceOf(set, "page+rcdata"), "&lt;b>{{.}}</b>");
  EXPECT_EQ(set.copyTree("missing", "x"), nullptr);
  EXPECT_FALSE(set.contains("x"));

  // setTree replaces without the blank rule, even with null: the name stays known but has no tree.
  set.setTree("page", nullptr);
  EXPECT_TRUE(set.contains("page"));
  EXPECT_EQ(set.tree("page"), nullptr);
  set.declare("declared");
  EXPECT_TRUE(set.lookup("declared"));

  set.addParseTree("declared", copy->copy());
  EXPECT_EQ(sourceOf(set, "declared"), "&lt;b>{{.}}</b>");
  auto empty = std::make_shared<Tree>();
  empty->root = std::make_unique<ListNode>(0);
  // A root list with no nodes counts as empty, so addParseTree keeps the tree already there.
  set.addParseTree("declared", empty);
  EXPECT_EQ(sourceOf(set, "declared"), "&lt;b>{{.}}</b>");
}

class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/template_set_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is used.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(TemplateFiles, BaseNamesBecomeTemplateNames) {
  std::string main = write("main.html", "M{{template \"part.html\" .}}{{define \"d\"}}D{{end}}");
  std::string part = write("part.html", "P\n{{.}}");
  auto set = TemplateSet::fromFiles({main, part});
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set.value()->name(), "main.html");
  EXPECT_EQ(sourceOf(*set.value(), "main.html"), "M{{template \"part.html\" .}}");
  EXPECT_EQ(sourceOf(*set.value(), "part.html"), "P\n{{.}}");
  EXPECT_EQ(sourceOf(*set.value(), "d"), "D");
}

TEST_F(TemplateFiles, ParseErrorsNameTheFile) {
  std::string bad = write("bad.html", "ok\n\n{{if .}}");
  auto set = TemplateSet::fromFiles({bad});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().text(), "template: bad.html:3: unexpected EOF");
}

TEST_F(TemplateFiles, ReadFailuresUseTheSystemWording) {
  auto missing = TemplateSet::fromFiles({dir_ + "/none.html"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none.html: no such file or directory");

  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // A directory can be opened for reading but not read, so the failure is reported as a read.
  auto directory = TemplateSet::fromFiles({dir_ + "/sub"});
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + dir_ + "/sub: is a directory");

  TemplateSet set("x");
  // An empty list is an error, not a successful no-op.
  auto none = set.parseFiles({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "template: no files named in call to ParseFiles");

  // A second file that fails leaves the error of that file.
  std::string good = write("good.html", "g");
  auto second = TemplateSet::fromFiles({good, dir_ + "/gone.html"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "open " + dir_ + "/gone.html: no such file or directory");
}

}  // namespace
}  // namespace tmpl
