// Template execution: the repository's demo page in the HTML mode, as the
// server's root page renders it, and one small template per construct, each
// executed with the greeting name (or a record holding it) into a writer
// that discards the bytes.
//
// Counters: "allocs" is heap allocations per execution (this binary counts
// every operator new of the benchmark's thread); "per_action" is the time
// per action of the construct (the row's template repeats it kRepeats
// times). The same source builds against an engine without the compiled
// form, for side-by-side runs; the rows that need the compiled form are
// left out there.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "template/html/escapers.h"
#include "template/html/template_set.h"
#include "template/parse/template_set.h"
#include "template/exec/exec.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"

#if __has_include("template/exec/program.h")
#include "template/exec/program.h"
#define HAVE_COMPILED_FORM 1
#endif

namespace {
thread_local std::size_t tAllocations = 0;
}  // namespace

// The replacement pair is malloc and free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kRepeats = 8;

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

std::string repeated(std::string_view piece) {
  std::string out;
  for (int i = 0; i < kRepeats; ++i) out += piece;
  return out;
}

const tmpl::Value& greeting() {
  static const tmpl::Value v = tmpl::Value::string("Quendo");
  return v;
}

const tmpl::Value& pageRecord() {
  static const tmpl::Value v = [] {
    const tmpl::Type& page = tmpl::Type::record("Page", {{"Name", tmpl::Type::stringType()}});
    return tmpl::Value::record(&page, {tmpl::Value::string("Quendo")});
  }();
  return v;
}

const tmpl::Value& nameList() {
  static const tmpl::Value v = [] {
    std::vector<tmpl::Value> names(kRepeats, tmpl::Value::string("Quendo"));
    return tmpl::Value::list(tmpl::Type::listOf(tmpl::Type::stringType()), std::move(names));
  }();
  return v;
}

// Runs `execute` in the timed loop and reports allocations and the time
// per action.
template <class Execute>
void measure(benchmark::State& state, int actions, Execute&& execute) {
  DiscardWriter out;
  (void)execute(out);  // the first execution escapes and compiles
  const std::size_t before = tAllocations;
  for (auto _ : state) {
    auto status = execute(out);
    benchmark::DoNotOptimize(status);
    if (!status.ok()) {
      state.SkipWithError(status.error().text().c_str());
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(tAllocations - before) / iterations,
                                                benchmark::Counter::kAvgThreads);
  if (actions > 0) {
    state.counters["per_action"] =
        benchmark::Counter(iterations * actions, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

std::shared_ptr<tmpl::HtmlTemplateSet> htmlSet(const std::string& text) {
  auto set = std::make_shared<tmpl::HtmlTemplateSet>("row");
  if (!set->parse(text).ok()) return nullptr;
  return set;
}

// One construct in the HTML mode: the template `text` holds `actions`
// actions of it.
void BM_Construct(benchmark::State& state, const std::string& text, int actions, const tmpl::Value* data) {
  auto set = htmlSet(text);
  if (!set) {
    state.SkipWithError("the row's template does not parse");
    return;
  }
  measure(state, actions, [&](tmpl::Writer& out) { return set->execute(out, *data); });
}

struct Row {
  const char* name;
  std::string text;
  int actions;
  const tmpl::Value* data;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"text_only", repeated("<p>Literal text of a paragraph.</p>\n"), 0, &greeting()},
      {"dot_in_text", repeated("<p>{{.}}</p>"), kRepeats, &greeting()},
      {"field", repeated("<p>{{.Name}}</p>"), kRepeats, &pageRecord()},
      {"variable", "{{$x := .}}" + repeated("<p>{{$x}}</p>"), kRepeats + 1, &greeting()},
      {"if", repeated("{{if .}}<b>yes</b>{{end}}"), kRepeats, &greeting()},
      {"if_else", repeated("{{if not .}}<b>no</b>{{else}}<b>yes</b>{{end}}"), kRepeats, &greeting()},
      {"with", repeated("{{with .}}<b>{{.}}</b>{{end}}"), 2 * kRepeats, &greeting()},
      {"range", "{{range .}}<li>{{.}}</li>{{end}}", 2 * kRepeats, &nameList()},
      {"template", "{{define \"t\"}}<b>{{.}}</b>{{end}}" + repeated("{{template \"t\" .}}"), 2 * kRepeats,
       &greeting()},
      {"escaper_rcdata", repeated("<title>{{.}}</title>"), kRepeats, &greeting()},
      {"escaper_attr", repeated("<a title=\"{{.}}\">x</a>"), kRepeats, &greeting()},
      {"escaper_attr_unquoted", repeated("<a title={{.}}>x</a>"), kRepeats, &greeting()},
      {"escaper_attr_name", repeated("<a {{.}}=\"x\">x</a>"), kRepeats, &greeting()},
      {"escaper_url", repeated("<a href=\"{{.}}\">x</a>"), kRepeats, &greeting()},
      {"escaper_url_query", repeated("<a href=\"/?q={{.}}\">x</a>"), kRepeats, &greeting()},
      {"escaper_js_value", "<script>" + repeated("var a = {{.}};") + "</script>", kRepeats, &greeting()},
      {"escaper_js_string", "<script>" + repeated("var a = \"{{.}}\";") + "</script>", kRepeats, &greeting()},
      {"escaper_js_regexp", "<script>" + repeated("var a = /{{.}}/;") + "</script>", kRepeats, &greeting()},
      {"escaper_css_value", "<style>" + repeated("p { color: {{.}} }") + "</style>", kRepeats, &greeting()},
      {"escaper_css_string", "<style>" + repeated("p { content: \"{{.}}\" }") + "</style>", kRepeats,
       &greeting()},
      {"escaper_comment", "<script>" + repeated("/* {{.}} */") + "</script>", kRepeats, &greeting()},
      {"builtin_html", repeated("<p>{{html .}}</p>"), kRepeats, &greeting()},
      {"builtin_urlquery", repeated("<p>{{urlquery .}}</p>"), kRepeats, &greeting()},
      {"len", repeated("<p>{{len .}}</p>"), kRepeats, &greeting()},
      {"index", repeated("<p>{{index . 0}}</p>"), kRepeats, &greeting()},
      {"printf", repeated("<p>{{printf \"%s has %d letters\" . 6}}</p>"), kRepeats, &greeting()},
      {"printf_q", repeated("<p>{{printf \"%q\" .}}</p>"), kRepeats, &greeting()},
      {"eq", repeated("{{if eq . \"Quendo\"}}<b>yes</b>{{end}}"), kRepeats, &greeting()},
      {"lt", repeated("{{if lt \"A\" .}}<b>yes</b>{{end}}"), kRepeats, &greeting()},
      {"and_or", repeated("{{if and . (or . .)}}<b>yes</b>{{end}}"), kRepeats, &greeting()},
  };
  return all;
}

std::string demoPagePath() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/')) + "/../demo/templates/main.html";
}

// The demo page of the repository in the HTML mode, as the server's root
// page renders it; one set and one data value shared by every benchmark
// thread, as the server's workers share them.
std::shared_ptr<tmpl::HtmlTemplateSet> demoSet() {
  static const std::shared_ptr<tmpl::HtmlTemplateSet> set = [] {
    auto parsed = tmpl::HtmlTemplateSet::fromFiles({demoPagePath()});
    return parsed.ok() ? parsed.value() : nullptr;
  }();
  return set;
}

// Actions the demo page runs per execution, for "per_action".
constexpr int kDemoActions = 24;

void BM_ExecuteDemoPageHtml(benchmark::State& state) {
  auto set = demoSet();
  if (!set) {
    state.SkipWithError("demo/templates/main.html does not load");
    return;
  }
  measure(state, kDemoActions, [&](tmpl::Writer& out) { return set->execute(out, greeting()); });
}
BENCHMARK(BM_ExecuteDemoPageHtml)->Threads(1)->Threads(4)->UseRealTime();

// Takes the output as the server's page writer does: an execution's first
// write goes through write(), which then offers room for the rest.
class RoomWriter : public tmpl::Writer {
 public:
  support::Status write(std::string_view bytes) override {
    bytes_ += withdrawRoom() + bytes.size();
    offerRoom(room_, room_ + sizeof room_);
    return {};
  }
  void finish() { bytes_ += withdrawRoom(); }
  std::size_t bytes_ = 0;

 private:
  char room_[4096];
};

// The demo page into the room of a RoomWriter.
void BM_ExecuteDemoPageIntoRoom(benchmark::State& state) {
  auto set = demoSet();
  if (!set) {
    state.SkipWithError("demo/templates/main.html does not load");
    return;
  }
  RoomWriter out;
  (void)set->execute(out, greeting());
  out.finish();
  for (auto _ : state) {
    auto status = set->execute(out, greeting());
    out.finish();
    benchmark::DoNotOptimize(status);
  }
  state.counters["bytes"] = static_cast<double>(out.bytes_) / static_cast<double>(state.iterations() + 1);
}
BENCHMARK(BM_ExecuteDemoPageIntoRoom);

#ifdef HAVE_COMPILED_FORM
// The same escaped page run by the tree walk, for comparison.
void BM_ExecuteDemoPageTreeWalk(benchmark::State& state) {
  auto set = demoSet();
  if (!set) {
    state.SkipWithError("demo/templates/main.html does not load");
    return;
  }
  DiscardWriter first;
  (void)set->execute(first, greeting());  // escapes the page
  measure(state, kDemoActions, [&](tmpl::Writer& out) {
    return tmpl::executeTreeWalk(set->templates(), set->name(), out, greeting(),
                                 &tmpl::htmlEscaperFunctions());
  });
}
BENCHMARK(BM_ExecuteDemoPageTreeWalk);
#endif

// A page-sized template in the plain mode: about 2 KiB of markup with twenty
// actions.
std::string pageText() {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Welcome, {{.}}</title>\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link rel=\"stylesheet\" href=\"/resource/site.css\">\n</head>\n<body>\n"
      "<header><h1>Hello {{.}}</h1><nav><a href=\"/\">Home</a> | <a "
      "href=\"/resource/\">Files</a></nav></header>\n"
      "{{define \"card\"}}<section class=\"card\"><h2>{{.}}</h2><p>A card for {{.}}.</p></section>\n{{end}}";
  const char* paragraph =
      "<p>This paragraph is filler text that stands for the body of a page: a few sentences about "
      "nothing in particular, long enough to make the page about two kilobytes in all.</p>\n";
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
  if (auto parsed = set.parse(pageText()); !parsed.ok()) {
    state.SkipWithError(parsed.error().text().c_str());
    return;
  }
#ifdef HAVE_COMPILED_FORM
  auto program = tmpl::Program::compile(set);
  measure(state, 0, [&](tmpl::Writer& out) { return program->execute(out, greeting()); });
#else
  measure(state, 0, [&](tmpl::Writer& out) { return tmpl::execute(set, out, greeting()); });
#endif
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

const bool kRowsRegistered = [] {
  for (const Row& row : rows()) {
    benchmark::RegisterBenchmark(
        (std::string("BM_Construct/") + row.name).c_str(),
        [&row](benchmark::State& state) { BM_Construct(state, row.text, row.actions, row.data); });
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
