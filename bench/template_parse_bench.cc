// Parsing cost of a typical page template (about 2 KiB, twenty-odd actions
// with blocks, definitions and pipelines), and of copying its tree as the
// escaping pass does for derived templates.
#include <benchmark/benchmark.h>

#include <string>

#include "template/parse/parser.h"
#include "template/parse/template_set.h"
#include "template/parse/tree.h"

namespace {

// Measures four operations on one fixed page: parsing it to trees, parsing it into a TemplateSet,
// copying its tree and writing a tree back as source. The two parsing benchmarks do their work
// inside the timed loop; the other two parse once before it, so that only the copy or the writing
// is timed. A parse that fails marks its own benchmark as skipped, with the error text.
const char kPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>{{block "title" .}}Welcome, {{.}}{{end}}</title>
  <link rel="stylesheet" href="/resource/css/site.css">
  <style>
    body { font-family: sans-serif; margin: 0 auto; max-width: 48em; }
    header, footer { padding: 1em; background: #eef; }
    .greeting { font-size: 2em; color: #335; }
  </style>
</head>
<body>
  {{- /* The page header with the site navigation. */ -}}
  <header>
    <nav>
      <a href="/">Home</a> |
      <a href="/resource/docs/index.html">Documents</a> |
      <a href="/resource/img/">Pictures</a>
    </nav>
  </header>
  <main>
    <p class="greeting">Hello, {{.}}!</p>
    {{if eq . "Quendo"}}
      <p>It is good to see you again, {{printf "%s" .}}.</p>
    {{else if lt (len .) 3}}
      <p>A short name: {{len .}} letters.</p>
    {{else}}
      <p>Your name has {{len . | printf "%d"}} letters.</p>
    {{end}}
    {{with $name := .}}
      <ul>
        <li>First letter: {{index $name 0}}</li>
        <li>Quoted: {{printf "%q" $name}}</li>
        <li>As HTML: {{html $name}}</li>
        <li>In a query: <a href="/search?q={{urlquery $name}}">search</a></li>
      </ul>
    {{end}}
    {{template "details" .}}
    <p>{{if and . (ne . "")}}Known visitor{{else}}Stranger{{end}} &mdash; {{println "welcome"}}</p>
  </main>
  <footer>
    <p>{{print "Served for " . " at " "pageserver"}}</p>
    <p>Numbers: {{1}} {{2.5}} {{0x10}} {{'a'}} {{1e3}}</p>
  </footer>
  <script>
    var visitor = {{.}};
    var letters = {{len .}};
    document.title = visitor + " (" + letters + ")";
  </script>
</body>
</html>
{{define "details"}}
  <section>
    <h2>Details for {{.}}</h2>
    <p>{{js .}} {{not .}} {{or . "nobody"}}</p>
  </section>
{{end}}
)page";

void BM_ParsePage(benchmark::State& state) {
  // Built once before the loop, so that copying kPage into a string stays out of the timing.
  const std::string text = kPage;
  for (auto _ : state) {
    auto trees = tmpl::parseTemplateText("main.html", text);
    if (!trees.ok()) {
      state.SkipWithError(trees.error().text().c_str());
      break;
    }
    // Keeps the compiler from dropping the result as unused. The trees are destroyed at the end of
    // each pass, so freeing them is timed too.
    benchmark::DoNotOptimize(trees.value().data());
  }
  // The library wants the total over the whole run: 1000 passes over 2000 bytes count as 2000000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["page_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParsePage);

void BM_ParsePageIntoSet(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh set for each pass, so that no pass meets definitions left by the one before.
    tmpl::TemplateSet set("main.html");
    auto status = set.parse(kPage);
    if (!status.ok()) {
      state.SkipWithError(status.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(set.tree("main.html").get());
  }
}
BENCHMARK(BM_ParsePageIntoSet);

void BM_CopyPageTree(benchmark::State& state) {
  auto trees = tmpl::parseTemplateText("main.html", kPage);
  if (!trees.ok()) {
    state.SkipWithError(trees.error().text().c_str());
    return;
  }
  // Points into `trees`, which keeps ownership and has to outlive the loop. The tree is looked up
  // by name because the parse returns a list, and the page also defines "title" and "details".
  const tmpl::Tree* page = nullptr;
  for (const auto& tree : trees.value()) {
    if (tree->name == "main.html") page = tree.get();
  }
  for (auto _ : state) {
    auto copy = page->copy();
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_CopyPageTree);

void BM_SourceFormOfPage(benchmark::State& state) {
  auto trees = tmpl::parseTemplateText("main.html", kPage);
  if (!trees.ok()) {
    state.SkipWithError(trees.error().text().c_str());
    return;
  }
  const tmpl::Tree& page = *trees.value().back();
  for (auto _ : state) {
    // The string is built and freed in each pass, so both are timed.
    std::string source = page.root->toSource();
    benchmark::DoNotOptimize(source.data());
  }
}
BENCHMARK(BM_SourceFormOfPage);

}  // namespace

BENCHMARK_MAIN();
