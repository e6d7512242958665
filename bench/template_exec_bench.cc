// Execution (and parsing) of a page-sized template: about 2 KiB of markup
// with twenty actions, executed with the greeting name into a writer that
// discards the bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "template/exec/exec.h"
#include "template/html/template_set.h"
#include "template/parse/template_set.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"

namespace {

// A generated page is executed with a plain string as its data, and the output goes to a writer
// that only adds up sizes, so no I/O enters the timing. One benchmark parses the page once and
// times execution, another parses it into a new set in each iteration. The third loads a page from
// disk in the HTML mode and executes it from several threads. The writer's running total gives the
// throughput of the executing benchmarks.
class DiscardWriter : public tmpl::Writer {
 public:
  support::Status write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  std::size_t bytes_ = 0;
};

// The actions expect a non-empty string as data, since {{index . 0}} reads its first element. The
// "card" template is defined in the middle of the page and called twice near its end, once with
// the data and once with a literal.
std::string pageText() {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Welcome, {{.}}</title>\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link rel=\"stylesheet\" href=\"/resource/site.css\">\n</head>\n<body>\n"
      "<header><h1>Hello {{.}}</h1><nav><a href=\"/\">Home</a> | <a href=\"/resource/\">Files</a></nav></header>\n"
      "{{define \"card\"}}<section class=\"card\"><h2>{{.}}</h2><p>A card for {{.}}.</p></section>\n{{end}}";
  const char* paragraph =
      "<p>This paragraph is filler text that stands for the body of a page: a few sentences about "
      "nothing in particular, long enough to make the page about two kilobytes in all.</p>\n";
  // Each round adds one filler paragraph and one line with three actions, so the six rounds
  // contribute 18 actions.
  for (int i = 0; i < 6; ++i) {
    page += paragraph;
    page += "<p>Greetings to {{.}}, {{len .}} letters, first byte {{index . 0}}.</p>\n";
  }
  page +=
      "{{if .}}<p>Signed in as {{.}}.</p>{{else}}<p>Not signed in.</p>{{end}}\n"
      "{{with .}}<p>{{printf \"%s has %d letters\" . (len .)}}</p>{{end}}\n"
      "{{template \"card\" .}}{{template \"card\" \"Visitor\"}}"
      "<footer>{{html .}} &middot; {{urlquery .}}</footer>\n</body>\n</html>\n";
  return page;
}

void BM_ExecutePage(benchmark::State& state) {
  tmpl::TemplateSet set("main.html");
  // A failed parse must return before the loop, as there would be no page to execute.
  if (auto parsed = set.parse(pageText()); !parsed.ok()) {
    state.SkipWithError(parsed.error().text().c_str());
    return;
  }
  const tmpl::Value data = tmpl::Value::string("Quendo");
  DiscardWriter out;
  for (auto _ : state) {
    auto status = tmpl::execute(set, out, data);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.bytes_));
  // The writer is never reset, so its total covers all iterations; dividing by their number gives
  // the size of one rendered page.
  state.counters["page_bytes"] = static_cast<double>(out.bytes_) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExecutePage);

void BM_ParsePage(benchmark::State& state) {
  const std::string text = pageText();
  for (auto _ : state) {
    // A new set per iteration makes each parse start from an empty one; constructing and
    // destroying the set is therefore part of the measured cost.
    tmpl::TemplateSet set("main.html");
    auto parsed = set.parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePage);

// The demo page of the repository in the HTML mode, as the server's root
// page renders it; one set and one data value shared by every benchmark
// thread, as the server's workers share them.
void BM_ExecuteDemoPageHtml(benchmark::State& state) {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for it. On a load failure it holds null for good, so every thread takes the skip branch below.
  static const std::shared_ptr<tmpl::HtmlTemplateSet> set = [] {
    std::string file = __FILE__;
    // The page is found relative to this source: bench/x.cc leads to
    // bench/../demo/templates/main.html. If the compiler was given a relative path, the program
    // must run from the directory that path starts at.
    file = file.substr(0, file.rfind('/')) + "/../demo/templates/main.html";
    auto parsed = tmpl::HtmlTemplateSet::fromFiles({file});
    return parsed.ok() ? parsed.value() : nullptr;
  }();
  if (!set) {
    state.SkipWithError("demo/templates/main.html does not load");
    return;
  }
  static const tmpl::Value data = tmpl::Value::string("Quendo");
  // The writer's counter is a plain integer, so each thread has a writer of its own.
  DiscardWriter out;
  for (auto _ : state) {
    auto status = set->execute(out, data);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.bytes_));
}
BENCHMARK(BM_ExecuteDemoPageHtml)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
