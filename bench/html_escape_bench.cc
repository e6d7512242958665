// The HTML-mode escapers on the values a page typically prints: a short name
// (the root page's case), a longer text with a few specials, and host data
// for a script.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "template/html/escapers.h"
#include "template/html/json_encode.h"

namespace tmpl {
namespace {

// Measures escaping and JSON encoding of template values. The escaper cases differ just in the
// escaper and the value they hand to one shared loop, which finds the function by name and then
// calls it repeatedly; the JSON case builds a nested value and times the encoder directly. Inputs
// are ready before timing starts.
const std::string kLongText =
    "Schedule for <Monday> & \"Tuesday\": doors open at 9, talks from 10 to 5; "
    "bring your badge, it's needed at the entrance + the workshop rooms. ";

void callEscaper(benchmark::State& state, HtmlEscaper escaper, const Value& value) {
  // The lookup runs once, outside the timed loop. Its result is dereferenced unchecked, so an
  // escaper used here must have its name in the table.
  const Function* f = htmlEscaperFunctions().find(htmlEscaperName(escaper));
  Value args[1] = {value};
  for (auto _ : state) {
    // The result is created and destroyed within the iteration, so releasing it counts toward the
    // measured time.
    auto result = f->invoke(args);
    benchmark::DoNotOptimize(result);
  }
}

void BM_HtmlTextName(benchmark::State& state) {
  callEscaper(state, HtmlEscaper::HtmlText, Value::string("Quendo"));
}
void BM_HtmlTextLong(benchmark::State& state) {
  callEscaper(state, HtmlEscaper::HtmlText, Value::string(kLongText));
}
void BM_AttrUnquotedLong(benchmark::State& state) {
  callEscaper(state, HtmlEscaper::AttrUnquoted, Value::string(kLongText));
}
void BM_JsValueName(benchmark::State& state) {
  callEscaper(state, HtmlEscaper::JsValue, Value::string("Quendo"));
}
void BM_JsStringLong(benchmark::State& state) {
  callEscaper(state, HtmlEscaper::JsString, Value::string(kLongText));
}
void BM_CssValue(benchmark::State& state) {
  callEscaper(state, HtmlEscaper::CssValue, Value::string("10px solid"));
}
void BM_UrlNormalizerLong(benchmark::State& state) {
  callEscaper(state, HtmlEscaper::UrlNormalizer, Value::string(kLongText));
}
void BM_PrintedInteger(benchmark::State& state) {
  // Unlike the other escaper cases the argument is no string, so turning the number into text is
  // part of the cost.
  callEscaper(state, HtmlEscaper::HtmlText, Value::integer(12345));
}

void BM_JsonHostData(benchmark::State& state) {
  const Type* listType = Type::listOf(Type::any());
  const Type* mapType = Type::mapOf(Type::stringType(), Type::any());
  std::vector<Value> items;
  // For i = 3 the map holds id 3, name "item <3>" and price 3.75, so each name carries characters
  // special to HTML.
  for (int i = 0; i < 20; ++i) {
    items.push_back(
        Value::map(mapType, {{Value::string("id"), Value::integer(i)},
                             {Value::string("name"), Value::string("item <" + std::to_string(i) + ">")},
                             {Value::string("price"), Value::floating(i * 1.25)}}));
  }
  Value data = Value::list(listType, std::move(items));
  for (auto _ : state) {
    auto json = encodeJson(data);
    benchmark::DoNotOptimize(json);
  }
}

BENCHMARK(BM_HtmlTextName);
BENCHMARK(BM_HtmlTextLong);
BENCHMARK(BM_AttrUnquotedLong);
BENCHMARK(BM_JsValueName);
BENCHMARK(BM_JsStringLong);
BENCHMARK(BM_CssValue);
BENCHMARK(BM_UrlNormalizerLong);
BENCHMARK(BM_PrintedInteger);
BENCHMARK(BM_JsonHostData);

}  // namespace
}  // namespace tmpl

BENCHMARK_MAIN();
