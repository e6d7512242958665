// The HTML mode on a page of about 2 KiB: the escaping pass that runs at the
// first execution, text transitions alone, and the per-request execution of
// the escaped page.
#include <benchmark/benchmark.h>

#include <string>

#include "template/html/transitions.h"
#include "template/html/template_set.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"

namespace tmpl {
namespace {

// The page places the same action in many contexts: element text, quoted attributes, URL query and
// path, an event handler, a style sheet, a script value, a script string and a regular expression.
// One benchmark times the first execution of a fresh set, one the context transitions over the raw
// text, and one repeated execution of a set that is already escaped. Since escaping happens at the
// first execution, whether a set was executed before the loop decides what gets timed.
const std::string kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Greetings for {{.}}</title>
  <link rel="stylesheet" href="/resource/site.css">
  <style>
    body { font-family: "Helvetica", sans-serif; margin: 0 auto; max-width: 40em; }
    h1 { color: #224; background: url("/resource/banner.png") no-repeat; }
    .who::after { content: "{{.}}"; }
    /* the footer stays small */
    footer { font-size: 80%; }
  </style>
</head>
<body>
  <!-- greeting block -->
  {{define "greeting"}}<p class="greeting" title="{{.}}">Hello, <b>{{.}}</b>!</p>{{end}}
  <header><h1>Welcome</h1></header>
  <main>
    {{template "greeting" .}}
    <p>Your name in a link: <a href="/search?q={{.}}&amp;lang=en">search for {{.}}</a>.</p>
    <p>And as a path: <a href="/people/{{.}}">profile</a>, <img src="/resource/{{.}}.png" alt="{{.}}"></p>
    {{if .}}<p>Name given: {{.}}</p>{{else}}<p>No name.</p>{{end}}
    {{with .}}<p data-name="{{.}}" onclick="greet({{.}})">Click to greet</p>{{end}}
    <textarea name="note">Notes about {{.}}</textarea>
    <ul>
      <li>1 &lt; 2 and 3 > 2</li>
      <li>Entities: &amp; &quot; &#39;</li>
      <li style="color: {{"red"}}">colour</li>
    </ul>
  </main>
  <footer>Made for {{.}}. <!-- build 42 --></footer>
  <script>
    // the greeting, as data
    var who = {{.}};
    var message = "Hello, {{.}}!";
    var pattern = /^{{.}}$/i;
    if (who.length > 0 && message.length / 2 > 1) { console.log(message); }
    /* done */
  </script>
</body>
</html>
)page";

// Writing never fails, so an error from execute does not stem from the output.
class DiscardWriter : public Writer {
 public:
  support::Status write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  std::size_t bytes_ = 0;
};

void BM_EscapePassOfPage(benchmark::State& state) {
  DiscardWriter out;
  Value data = Value::string("Quendo");
  for (auto _ : state) {
    // Parsing is kept off the clock. The set has to be new in each iteration, because one that was
    // executed before has its escaping behind it.
    state.PauseTiming();
    HtmlTemplateSet set("main.html");
    if (!set.parse(kPage).ok()) {
      state.SkipWithError("page does not parse");
      return;
    }
    // An incomplete template escapes nothing but makes the next execution
    // of the page the first one.
    state.ResumeTiming();
    // The timed call covers the escaping pass and one rendering of the page together.
    if (!set.execute(out, data).ok()) {
      state.SkipWithError("page does not escape");
      return;
    }
  }
  // Throughput here refers to the template source that is escaped, not to the rendered output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage.size()));
}
BENCHMARK(BM_EscapePassOfPage);

void BM_ContextAfterPageText(benchmark::State& state) {
  for (auto _ : state) {
    // The whole source goes in as text, starting from a default context, so the braces of the
    // actions are scanned like other characters and nothing is parsed as a template.
    EscapeContext c = contextAfterAllText(EscapeContext{}, kPage);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage.size()));
}
BENCHMARK(BM_ContextAfterPageText);

void BM_ExecuteEscapedPage(benchmark::State& state) {
  // Every benchmark thread runs this function, so each one parses and executes a set of its own;
  // the threads share only the constant page text.
  HtmlTemplateSet set("main.html");
  if (!set.parse(kPage).ok()) {
    state.SkipWithError("page does not parse");
    return;
  }
  DiscardWriter out;
  Value data = Value::string("Quendo");
  // This untimed execution does the escaping, which leaves only the rendering of the escaped page
  // for the loop.
  if (!set.execute(out, data).ok()) {
    state.SkipWithError("page does not escape");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.execute(out, data).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.bytes_));
}
// The range doubles from 1, giving runs with 1, 2, 4 and 8 threads.
BENCHMARK(BM_ExecuteEscapedPage)->ThreadRange(1, 8);

}  // namespace
}  // namespace tmpl

BENCHMARK_MAIN();
