// The HTML-mode template set: files, the parse/execute lifecycle, stored
// escaping outcomes, concurrent first executions and deep invocation chains.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "template/html/template_set.h"
#include "template/exec/value.h"
#include "template/exec/string_writer.h"

namespace tmpl {
namespace {

// Success gives an empty string, so comparing with "" checks for success and prints the message
// when there is one.
std::string errorOf(const support::Status& s) { return s.ok() ? "" : s.error().text(); }

// Executes with the string "Quendo" as data. The output is stored on failure too, so a test can
// check that nothing was written.
std::string run(HtmlTemplateSet& set, std::string_view name, std::string& output) {
  StringWriter out;
  std::string err = errorOf(set.execute(name, out, Value::string("Quendo")));
  output = out.text;
  return err;
}

// Columns count from 0: in "{{if .}}" the dot stands at 5. The two contexts are those at the end
// of each branch, first inside the quoted href value, then in plain text.
constexpr std::string_view kBranchError =
    "htmlmode:t:1:5: {{if}} branches end in different contexts: {stateURL delimDoubleQuote "
    "urlPartNone jsCtxRegexp attrURL elementNone <nil>}, {stateText delimNone urlPartNone "
    "jsCtxRegexp attrNone elementNone <nil>}";

TEST(HtmlTemplateSet, FailedEscapingIsKeptAndWritesNothing) {
  HtmlTemplateSet set("t");
  // One branch ends inside an attribute value and the other in text, so there is no single context
  // for what follows {{end}}.
  ASSERT_TRUE(set.parse("{{if .}}<a href=\"{{else}}<b>{{end}}").ok());
  for (int i = 0; i < 3; ++i) {
    // Filled beforehand so that the check for "" proves that run() replaced it.
    std::string output = "unset";
    EXPECT_EQ(run(set, "t", output), kBranchError);
    EXPECT_EQ(output, "");
  }
  // Three executions but one pass: the failure is stored and returned again without a new attempt.
  EXPECT_EQ(set.escapePasses(), 1u);
  // The tree of a failed template is dropped, so it cannot be executed unescaped by another route.
  EXPECT_EQ(set.templates().tree("t"), nullptr);
}

TEST(HtmlTemplateSet, ParsingIsRefusedAfterAnyExecution) {
  HtmlTemplateSet set("t");
  // With one argument the text becomes the body of the set's own template, here "t"; with two, the
  // first is the template's name.
  ASSERT_TRUE(set.parse("{{define \"a\"}}A{{end}}x").ok());
  ASSERT_TRUE(set.parse("b", "B").ok());
  std::string output;
  // Executing "b" alone is enough to close the whole set to parsing, including the names that have
  // not run yet.
  EXPECT_EQ(run(set, "b", output), "");
  EXPECT_EQ(output, "B");
  EXPECT_EQ(errorOf(set.parse("y")), "htmlmode: cannot Parse after Execute");
  EXPECT_EQ(errorOf(set.parse("c", "C")), "htmlmode: cannot Parse after Execute");
  // The path does not exist, yet the lifecycle error is expected: the state is checked before any
  // file is opened.
  EXPECT_EQ(errorOf(set.parseFiles({"/nonexistent"})), "htmlmode: cannot Parse after Execute");
  // Other templates still escape and run.
  EXPECT_EQ(run(set, "t", output), "");
  EXPECT_EQ(output, "x");
}

TEST(HtmlTemplateSet, ParsingIsRefusedAfterAFailedExecution) {
  HtmlTemplateSet set("t");
  // The text stops inside a quoted attribute, so escaping fails. The failed attempt closes the set
  // just as a successful one does.
  ASSERT_TRUE(set.parse("<a href=\"").ok());
  std::string output;
  EXPECT_NE(run(set, "t", output), "");
  EXPECT_EQ(errorOf(set.parse("fine")), "htmlmode: cannot Parse after Execute");
}

// Three cases with different messages: a name that the set knows but has no body for, the same
// name reached through an invocation, which adds the position of the call, and a name that the set
// does not know.
TEST(HtmlTemplateSet, IncompleteAndUnknownTemplates) {
  HtmlTemplateSet set("t");
  ASSERT_TRUE(set.parse("u", "{{template \"t\"}}").ok());
  std::string output;
  EXPECT_EQ(run(set, "t", output), "template: \"t\" is an incomplete or empty template");
  EXPECT_EQ(run(set, "u", output), "htmlmode:u:1:11: \"t\" is an incomplete or empty template");
  EXPECT_EQ(run(set, "nope", output), "htmlmode: \"nope\" is undefined");
}

TEST(HtmlTemplateSet, FailedTemplateLosesItsTreeForItsCallers) {
  HtmlTemplateSet set("t");
  ASSERT_TRUE(set.parse("bad", "<a href=\"").ok());
  ASSERT_TRUE(set.parse("{{template \"bad\"}}").ok());
  std::string output;
  // The order matters: "bad" has to fail by itself first. Its tree is then gone, so "t" reports an
  // incomplete template at the call instead of the context error.
  EXPECT_EQ(run(set, "bad", output),
            "htmlmode:bad: ends in a non-text context: {stateURL delimDoubleQuote urlPartNone "
            "jsCtxRegexp attrURL elementNone <nil>}");
  EXPECT_EQ(run(set, "t", output), "htmlmode:t:1:11: \"bad\" is an incomplete or empty template");
}

TEST(HtmlTemplateSet, OnlyReachableTemplatesAreEscaped) {
  HtmlTemplateSet set("t");
  // "u" ends inside an attribute, but "t" never invokes it, so "t" must run without trouble. The
  // error appears only when "u" itself is executed.
  ASSERT_TRUE(set.parse("{{define \"u\"}}<a href=\"{{end}}ok {{.}}").ok());
  std::string output;
  EXPECT_EQ(run(set, "t", output), "");
  EXPECT_EQ(output, "ok Quendo");
  EXPECT_EQ(run(set, "u", output),
            "htmlmode:u: ends in a non-text context: {stateURL delimDoubleQuote urlPartNone "
            "jsCtxRegexp attrURL elementNone <nil>}");
}

TEST(HtmlTemplateSet, DerivedTemplatesAreSharedBetweenPasses) {
  HtmlTemplateSet set("t");
  // "v" is needed in two contexts: inside a quoted URL by both "a" and "b", and in plain text by
  // "b".
  ASSERT_TRUE(set.parse("{{define \"v\"}}{{.}}{{end}}").ok());
  ASSERT_TRUE(set.parse("a", "<a href=\"{{template \"v\" .}}\">").ok());
  ASSERT_TRUE(set.parse("b", "<a href=\"{{template \"v\" .}}\">{{template \"v\" .}}").ok());
  std::string output;
  EXPECT_EQ(run(set, "a", output), "");
  EXPECT_EQ(output, "<a href=\"Quendo\">");
  EXPECT_EQ(run(set, "b", output), "");
  EXPECT_EQ(output, "<a href=\"Quendo\">Quendo");
  EXPECT_EQ(run(set, "a", output), "");
  EXPECT_EQ(output, "<a href=\"Quendo\">");
  // One pass for "a" and one for "b". The second run of "a" uses the stored outcome, even though
  // the pass for "b" came in between.
  EXPECT_EQ(set.escapePasses(), 2u);
}

TEST(HtmlTemplateSet, TemplateReachedByTwoPassesKeepsItsDerivedNames) {
  HtmlTemplateSet set("t");
  ASSERT_TRUE(set.parse("{{define \"v\"}}{{.}}{{end}}{{define \"s\"}}<a href=\"{{template \"v\" .}}\">"
                        "{{end}}{{template \"s\" .}}")
                  .ok());
  // u reaches s in text again, and a copy of the escaped s in a script.
  ASSERT_TRUE(set.parse("u", "<b>{{template \"s\" .}}</b><script>{{template \"s\" .}}</script>").ok());
  std::string output;
  EXPECT_EQ(run(set, "t", output), "");
  EXPECT_EQ(output, "<a href=\"Quendo\">");
  // The source is kept as text so that it can be compared after the second pass, which could have
  // rewritten the same tree.
  std::string before = set.templates().tree("s")->root->toSource();
  EXPECT_EQ(run(set, "u", output), "");
  EXPECT_EQ(output, "<b><a href=\"Quendo\"></b><script><a href=\"Quendo\"></script>");
  // In the script copy of "s", the quote after href= opens a JavaScript string, so "v" is derived
  // for a double-quoted string within a script element instead of for a URL.
  EXPECT_NE(set.templates().tree("v$htmlmode_stateJSDqStr_elementScript"), nullptr);
  // The second pass found s already escaped and left it as it was.
  EXPECT_EQ(set.templates().tree("s")->root->toSource(), before);
  EXPECT_EQ(before, "<a href=\"{{template \"v$htmlmode_stateURL_delimDoubleQuote_attrURL\" .}}\">");
  EXPECT_EQ(run(set, "t", output), "");
  EXPECT_EQ(output, "<a href=\"Quendo\">");
}

TEST(HtmlTemplateSet, ExecutingAnyNameEscapesThatTemplate) {
  // A name that looks derived is still its own template when executed.
  HtmlTemplateSet set("t");
  // The second template's name has the form that the escaper gives to a copy of "v" made for a
  // script.
  ASSERT_TRUE(
      set.parse("{{define \"v\"}}{{.}}{{end}}{{define \"v$htmlmode_stateJS\"}}<b>{{.}}</b>{{end}}").ok());
  std::string output;
  EXPECT_EQ(run(set, "v$htmlmode_stateJS", output), "");
  EXPECT_EQ(output, "<b>Quendo</b>");
  // The escaper for text was added, not one for scripts. Taking the name as a sign of earlier
  // escaping would have left the value bare.
  EXPECT_EQ(set.templates().tree("v$htmlmode_stateJS")->root->toSource(), "<b>{{. | _html_esc_text}}</b>");
}

// A directory for one test, created on construction and removed with all its contents on
// destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "htmlset.XXXXXX").string();
    // mkdtemp replaces the X characters in place and returns a pointer into pattern, so path_ has
    // to copy the text before pattern goes out of scope.
    path_ = mkdtemp(pattern.data());
  }
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  // Creates missing parent directories and returns the full path, ready to be passed to fromFiles.
  std::string write(const std::string& relative, std::string_view text) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(HtmlTemplateSet, FromFiles) {
  // An empty list is an error of its own, because the set takes its name from the first file.
  EXPECT_EQ(HtmlTemplateSet::fromFiles({}).error().text(), "htmlmode: no files named in call to ParseFiles");

  TemporaryDirectory dir;
  auto missing = HtmlTemplateSet::fromFiles({dir.path() + "/templates/main.html"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/templates/main.html: no such file or directory");

  std::string main = dir.write("templates/main.html",
                               "<!DOCTYPE html>\n<title>{{.}}</title>\n<!-- greeting -->"
                               "<p>Hello, {{.}}!</p>{{template \"foot.html\" .}}\n");
  std::string foot = dir.write("templates/foot.html", "<script>var who = {{.}};</script>");
  auto set = HtmlTemplateSet::fromFiles({main, foot});
  ASSERT_TRUE(set.ok()) << set.error().text();
  // Templates are named after the last part of the path, which is also why main.html can invoke
  // "foot.html" without a directory.
  EXPECT_EQ((*set)->name(), "main.html");
  StringWriter out;
  ASSERT_TRUE((*set)->execute(out, Value::string("Quendo")).ok());
  // The HTML comment is gone, and the same data is bare in the text but a quoted string in the
  // script.
  EXPECT_EQ(out.text,
            "<!DOCTYPE html>\n<title>Quendo</title>\n<p>Hello, Quendo!</p>"
            "<script>var who = \"Quendo\";</script>\n");
}

TEST(HtmlTemplateSet, ConcurrentFirstExecutionsEscapeOnce) {
  HtmlTemplateSet set("main.html");
  ASSERT_TRUE(set.parse("{{define \"v\"}}{{.}}{{end}}<a href=\"/?q={{template \"v\" .}}\">"
                        "{{.}}</a><script>var x = {{.}};</script>{{with len .}}"
                        "<i>{{.}}</i>{{end}}")
                  .ok());
  constexpr int kThreads = 32;
  // Sized before the threads start. Each thread writes only its own slot, so no lock is needed,
  // and the main thread reads them after the joins.
  std::vector<std::string> outputs(kThreads), errors(kThreads);
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Works as a starting gate: each thread counts itself in and waits until all 32 are there,
      // so that their first executions overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      StringWriter out;
      errors[i] = errorOf(set.execute(out, Value::string("Quendo")));
      outputs[i] = out.text;
    });
  }
  for (auto& t : threads) t.join();
  // However the threads interleave, one of them escapes and the others must wait for that outcome.
  EXPECT_EQ(set.escapePasses(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(outputs[i], outputs[0]) << i;
  }
  // The loop shows that all outputs are equal, so checking the first one is enough. It is a search
  // because the {{with len .}} part adds "<i>6</i>" at the end.
  EXPECT_NE(outputs[0].find("<a href=\"/?q=Quendo\">Quendo</a><script>var x = \"Quendo\";</script>"),
            std::string::npos)
      << outputs[0];
}

TEST(HtmlTemplateSet, ExecutionsGoOnWhileAnotherTemplateEscapes) {
  HtmlTemplateSet set("t");
  ASSERT_TRUE(set.parse("{{define \"v\"}}{{.}}{{end}}{{define \"s\"}}<a href=\"{{template \"v\" .}}\">"
                        "<!-- c -->{{.}}{{end}}{{template \"s\" .}}")
                  .ok());
  ASSERT_TRUE(set.parse("u", "<b>{{template \"s\" .}}</b><script>{{template \"s\" .}}</script>").ok());
  std::string first;
  // Runs before the readers start, so "t" is already escaped and the readers meet only the pass
  // for "u", which reaches the same "s".
  ASSERT_EQ(run(set, "t", first), "");
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  // One counter for each reader, written by that thread alone and read after it is joined.
  std::vector<int> mismatches(8, 0);
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        std::string output;
        if (!run(set, "t", output).empty() || output != first) ++mismatches[i];
      }
    });
  }
  std::string second;
  EXPECT_EQ(run(set, "u", second), "");
  stop = true;
  for (auto& t : readers) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  EXPECT_EQ(first, "<a href=\"Quendo\">Quendo");
  EXPECT_EQ(second, "<b><a href=\"Quendo\">Quendo</b><script><a href=\"Quendo\">\"Quendo\"</script>");
}

// Runs `f` on a thread with a 64 KiB stack, like a server task.
template <class F>
void onSmallStack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  // The trampoline captures nothing, so it converts to the plain function pointer that
  // pthread_create takes.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(HtmlTemplateSet, DeepInvocationChainOnASmallStack) {
  // t0 invokes t1 inside an attribute, t1 invokes t2, ... 2000 levels, each
  // in a derived context, plus nested blocks in every body.
  constexpr int kDepth = 2000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) {
    text += "{{define \"t" + std::to_string(i) + "\"}}{{if .}}{{with .}}";
    // The last level invokes nothing, which ends the chain.
    if (i + 1 < kDepth) text += "{{template \"t" + std::to_string(i + 1) + "\" .}}";
    text += "{{end}}{{end}}{{end}}";
  }
  text += "<a title=\"{{template \"t0\" .}}\">{{.}}</a>";
  HtmlTemplateSet set("t");
  ASSERT_TRUE(set.parse(text).ok());
  std::string output, error;
  // Only the execution, with the escaping it triggers, runs on the small stack; parsing was done
  // on the test's own thread.
  onSmallStack([&] { error = run(set, "t", output); });
  EXPECT_EQ(error, "");
  // The bodies hold no text of their own, so the title stays empty.
  EXPECT_EQ(output, "<a title=\"\">Quendo</a>");
}

TEST(HtmlTemplateSet, RecursiveTemplatesTerminate) {
  // Each template must either escape or fail with an escaping error; none
  // may loop or crash.
  const std::string_view texts[] = {
      "{{define \"r\"}}{{if .}}{{template \"r\" .}}{{end}}{{end}}{{template \"r\" \"\"}}",
      "{{define \"r\"}}{{if .}}{{template \"r\" \"\"}}{{end}}{{end}}<a href=\"{{template \"r\" .}}\">",
      "{{define \"r\"}}<a href=\"{{if .}}?{{template \"r\" .}}{{end}}\">{{end}}{{template \"r\" \"\"}}",
      "{{define \"a\"}}<b title=\"{{template \"b\" .}}\">{{end}}{{define \"b\"}}{{if .}}"
      "{{template \"a\" .}}{{end}}{{end}}{{template \"a\" \"\"}}",
      "{{define \"r\"}}<script>{{if .}}x{{template \"r\" .}}{{end}}/{{end}}{{template \"r\" .}}",
      "{{define \"r\"}}{{range .}}'{{template \"r\" .}}{{end}}{{end}}<script>{{template \"r\" .}}",
      "{{define \"r\"}}{{if .}}\"{{template \"r\" \"\"}}{{end}}{{end}}<script>{{template \"r\" .}}</script>",
  };
  for (std::string_view text : texts) {
    HtmlTemplateSet set("t");
    ASSERT_TRUE(set.parse(text).ok()) << text;
    std::string output;
    // The data is "Quendo". Where a template passes "" on, the {{if .}} below is false and the
    // recursion stops at run time.
    std::string error = run(set, "t", output);
    if (!error.empty()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check.
      EXPECT_EQ(error.rfind("htmlmode:", 0), 0u) << text << ": " << error;
    }
    EXPECT_LE(set.escapePasses(), 1u);
  }
}

TEST(HtmlTemplateSet, ChainOfSelfRecursiveTemplatesInAScript) {
  // Every t<i> invokes itself (so its end context must be found by assuming
  // one) and then t<i+1>; the pass must stay fast however long the chain.
  constexpr int kCount = 60;
  std::string text;
  for (int i = 0; i < kCount; ++i) {
    std::string self = std::to_string(i), next = std::to_string(i + 1);
    text += "{{define \"t" + self + "\"}}{{if .}}{{template \"t" + self + "\" .}}{{end}}{{template \"t" +
            next + "\" .}}x{{end}}";
  }
  // The last template is empty, so the chain has an end.
  text += "{{define \"t" + std::to_string(kCount) + "\"}}{{end}}<script>{{template \"t0\" .}}</script>";
  HtmlTemplateSet set("t");
  ASSERT_TRUE(set.parse(text).ok());
  StringWriter out;
  // The empty string makes each {{if .}} false. The self-invocations are escaped but not executed,
  // and only the chain runs, giving one "x" for each of the 60 templates.
  EXPECT_EQ(errorOf(set.execute(out, Value::string(""))), "");
  EXPECT_EQ(out.text, "<script>" + std::string(kCount, 'x') + "</script>");
}

}  // namespace
}  // namespace tmpl
