// Limits of the parser: deep nesting is refused with a clear error or parsed
// on a small stack, and arbitrary bytes parse or fail with a message.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <random>
#include <string>

#include "template/parse/parser.h"
#include "template/parse/tree.h"

namespace tmpl {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 2 * 1024 * 1024;  // sanitizers enlarge every frame
#else
constexpr size_t kSmallStack = 256 * 1024;
#endif

// Runs `work` on a thread with a small stack, as a server task would have.
void onSmallStack(const std::function<void()>& work) {
  // An ASSERT_ macro returns from this helper alone, which is why it is void. The test is marked
  // failed, but the caller still goes on after the call.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  // The copy on the heap is handed to the thread through its void* argument; the thread deletes it
  // after the call.
  auto* heapWork = new std::function<void()>(work);
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets the
  // work through `arg`.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* w = static_cast<std::function<void()>*>(arg);
                  (*w)();
                  delete w;
                  return nullptr;
                },
                heapWork),
            0);
  // Joining before return keeps the caller's locals alive while the work uses them by reference,
  // and makes its results visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// parens(2) gives "{{((1))}}".
std::string parens(int depth) { return "{{" + repeat("(", depth) + "1" + repeat(")", depth) + "}}"; }
std::string ifs(int depth) { return repeat("{{if .}}", depth) + "x" + repeat("{{end}}", depth); }
// Each "else if" parses as an if nested in the else branch, so n links make n + 1 levels although
// one {{end}} closes them. elseIfs(kMaxNestingDepth - 1) therefore lands exactly on the limit.
std::string elseIfs(int n) { return "{{if .}}" + repeat("a{{else if .}}", n) + "b{{end}}"; }
// The names b0, b1 and so on differ because a block also defines a template, and defining one name
// twice is an error of its own.
std::string blocks(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{{block \"b" + std::to_string(i) + "\" .}}";
  return s + "x" + repeat("{{end}}", depth);
}
// Blocks and parentheses draw on one shared depth. With `depth` at half the limit plus one,
// neither kind passes the limit by itself, but the sum does, and the error names the expression
// because a parenthesis takes the last step.
std::string withParens(int depth) {
  return repeat("{{with .}}", depth) + "{{" + repeat("(", depth) + "1" + repeat(")", depth) + "}}" +
         repeat("{{end}}", depth);
}

struct DepthRow {
  std::string name;
  std::string text;
  std::string error;  // empty: parses
};

// Prints the short name on failure, since a text can be huge: 100000 copies of the nine characters
// "{{if .}}\n" make 900000. GoogleTest finds this overload by argument-dependent lookup, so it has
// to stay in the namespace of DepthRow.
void PrintTo(const DepthRow& row, std::ostream* os) { *os << row.name; }

class NestingDepth : public ::testing::TestWithParam<DepthRow> {};

TEST_P(NestingDepth, BoundedWithAClearError) {
  const DepthRow row = GetParam();
  std::string result;
  std::string source;
  // The lambda only fills the captured strings, and the checks run on the test's thread after the
  // join. `trees` is local to the lambda, so the trees are also destroyed on the small stack.
  onSmallStack([&] {
    auto trees = parseTemplateText("t", row.text);
    if (!trees.ok()) {
      result = trees.error().text();
      return;
    }
    // Source form, copy and destruction at the deepest accepted nesting.
    for (const auto& tree : trees.value()) {
      auto copy = tree->copy();
      // A block's body lives in a tree of its own, so every tree is copied, while the source form
      // is taken from the top-level one.
      if (tree->name == "t") source = copy->root->toSource();
    }
  });
  // A successful parse leaves `result` empty, which matches the empty `error` of an accepted row.
  EXPECT_EQ(result, row.error);
  if (row.error.empty()) {
    EXPECT_FALSE(source.empty());
  }
}

const DepthRow kDepths[] = {
    {"parens at the limit", parens(kMaxNestingDepth), ""},
    {"parens past the limit", parens(kMaxNestingDepth + 1), "template: t:1: max expression depth exceeded"},
    {"thousands of parens", parens(5000), "template: t:1: max expression depth exceeded"},
    {"unclosed parens", "{{" + repeat("(", 100000), "template: t:1: max expression depth exceeded"},
    {"ifs at the limit", ifs(kMaxNestingDepth), ""},
    {"ifs past the limit", ifs(kMaxNestingDepth + 1), "template: t:1: max nesting depth exceeded"},
    {"unclosed ifs", repeat("{{if .}}\n", 100000), "template: t:101: max nesting depth exceeded"},
    {"else-if chain at the limit", elseIfs(kMaxNestingDepth - 1), ""},
    {"long else-if chain", elseIfs(3000), "template: t:1: max nesting depth exceeded"},
    {"blocks at the limit", blocks(kMaxNestingDepth), ""},
    {"blocks past the limit", blocks(kMaxNestingDepth + 1), "template: t:1: max nesting depth exceeded"},
    {"blocks and parens together", withParens(kMaxNestingDepth / 2 + 1),
     "template: t:1: max expression depth exceeded"},
    {"many actions side by side", repeat("{{if .}}{{(1)}}{{end}}", 20000), ""},
};
INSTANTIATE_TEST_SUITE_P(Depths, NestingDepth, ::testing::ValuesIn(kDepths));

// Random and mutated texts: each parses or fails with a parse error; the
// sanitizer build checks that nothing reads out of bounds or leaks.
TEST(ArbitraryInput, ParsesOrFailsWithAMessage) {
  const std::vector<std::string> pieces = {
      "{{",       "}}",  "{{- ", " -}}", "/*", "*/",   "(",    ")",        "|",      ":=",     ",",
      "$",        "$x",  ".",    ".A",   "if", "else", "end",  "range",    "with",   "define", "block",
      "template", "nil", "true", "\"",   "`",  "'",    "\\",   "1",        "-",      "+",      "0x",
      "e",        "i",   " ",    "\n",   "\r", "\t",   "\xff", "\xc3\xa9", "printf", "len",    "x",
      "\"a\"",    "'a'", "1+2i", "{",    "}",  "#",    "\x00"};
  const std::vector<std::string> seeds = {
      "Hello {{.}}\n",
      "{{if .}}A{{else if .}}B{{else}}C{{end}}",
      "{{range $i, $e := .}}{{$i}}{{end}}",
      "{{define \"a\"}}{{template \"b\" .}}{{end}}{{block \"b\" .}}x{{end}}",
      "{{with $x := (printf \"%d\" 1 | len)}}{{$x}}{{end}}{{/* c */}}",
  };
  // A fixed seed makes each run produce the same texts. Adding a piece or a seed text changes the
  // later ones, because the draws are taken modulo the list sizes.
  std::mt19937 rng(20261220);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      int n = static_cast<int>(rng() % 24);
      for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    } else {
      text = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      // An erase can empty the text, and the modulo by text.size() below would then divide by
      // zero.
      for (int k = 0; k < edits && !text.empty(); ++k) {
        size_t at = rng() % text.size();
        switch (rng() % 3) {
          // Removes one to three bytes; erase stops at the end of the text, so a count that
          // reaches past it is harmless. Edits work on bytes and can split a UTF-8 sequence.
          case 0: text.erase(at, 1 + rng() % 3); break;
          case 1: text.insert(at, pieces[rng() % pieces.size()]); break;
          default: text[at] = static_cast<char>(rng() % 256); break;
        }
      }
    }
    auto trees = parseTemplateText("t", text);
    if (trees.ok()) {
      ++parsed;
      for (const auto& tree : trees.value()) {
        ASSERT_TRUE(tree->root);
        (void)tree->copy()->root->toSource();
      }
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test that does not
      // search the rest of the message.
      ASSERT_EQ(trees.error().text().rfind("template: t:", 0), 0u) << trees.error().text();
    }
  }
  EXPECT_GT(parsed, 100);  // the mix exercises both outcomes
}

}  // namespace
}  // namespace tmpl
