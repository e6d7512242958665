// Every example of docs/templates.md, rendered: the guide cannot drift from
// the engine.
//
// An example is a fenced block whose info string is "template" (a page in the
// HTML mode, as pageserver reads templates/main.html) or "template text" (the
// plain text mode, as greeter uses), followed by a fenced block "output" with
// what it writes or "error" with the error it gives. Each runs as the
// template "main.html" with the greeting name as dot. A block's text is its
// lines joined by line feeds, without a final one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "template/exec/exec.h"
#include "template/exec/value.h"
#include "template/exec/string_writer.h"
#include "template/html/template_set.h"
#include "template/parse/template_set.h"

namespace tmpl {
namespace {

struct Example {
  int line = 0;  // of the template block's opening fence
  bool htmlMode = true;
  std::string source;
  bool expectsError = false;
  std::string expected;
};

struct Guide {
  std::vector<Example> examples;
  std::vector<std::string> problems;  // malformed examples, with their lines
};

// Reads the fenced block that starts after `at` (the fence line); leaves `at`
// on its closing fence.
std::string blockText(const std::vector<std::string>& lines, size_t& at) {
  std::string text;
  bool first = true;
  for (++at; at < lines.size() && lines[at] != "```"; ++at) {
    if (!first) text += '\n';
    text += lines[at];
    first = false;
  }
  return text;
}

Guide readGuide(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  Guide guide;
  for (size_t at = 0; at < lines.size(); ++at) {
    if (lines[at] != "```template" && lines[at] != "```template text") continue;
    Example example;
    example.line = static_cast<int>(at) + 1;
    example.htmlMode = lines[at] == "```template";
    example.source = blockText(lines, at);
    size_t next = at + 1;
    while (next < lines.size() && lines[next].empty()) ++next;
    if (next >= lines.size() || (lines[next] != "```output" && lines[next] != "```error")) {
      guide.problems.push_back("line " + std::to_string(example.line) +
                               ": a template block without an output or error block after it");
      continue;
    }
    example.expectsError = lines[next] == "```error";
    at = next;
    example.expected = blockText(lines, at);
    guide.examples.push_back(std::move(example));
  }
  return guide;
}

struct Outcome {
  bool failed = false;
  std::string text;  // the output, or the error
};

Outcome render(const Example& example) {
  const Value data = Value::string("Quendo");
  StringWriter out;
  support::Status status;
  if (example.htmlMode) {
    HtmlTemplateSet set("main.html");
    status = set.parse(example.source);
    if (status.ok()) status = set.execute(out, data);
  } else {
    TemplateSet set("main.html");
    status = set.parse(example.source);
    if (status.ok()) status = execute(set, out, data);
  }
  if (!status.ok()) return {true, status.error().text()};
  return {false, out.text};
}

std::string guidePath() {
  const char* source = std::getenv("SOURCE_DIR");
  return std::string(source ? source : ".") + "/docs/templates.md";
}

TEST(TemplatesGuide, EveryExampleRendersAsShown) {
  const Guide guide = readGuide(guidePath());
  EXPECT_EQ(guide.problems, std::vector<std::string>{});
  // The guide has its examples; a reader that finds none would pass vacuously.
  ASSERT_GE(guide.examples.size(), 50u) << guidePath();
  for (const Example& example : guide.examples) {
    SCOPED_TRACE("docs/templates.md:" + std::to_string(example.line) + "\n" + example.source);
    const Outcome outcome = render(example);
    EXPECT_EQ(outcome.failed, example.expectsError) << outcome.text;
    EXPECT_EQ(outcome.text, example.expected);
  }
}

}  // namespace
}  // namespace tmpl
