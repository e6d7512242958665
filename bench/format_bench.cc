// Printing of action values and printf over values: the per-request work of
// a template that prints data.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "template/exec/format.h"
#include "template/exec/value.h"

namespace {

// Times turning template values into text. The print cases each build one value up front and pass
// it to a shared loop that appends it to one reused buffer; the printf case runs a loop of the
// same shape over three arguments. Building the inputs stays outside the timing.
void printValue(benchmark::State& state, const tmpl::Value& v) {
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(tmpl::appendPrinted(out, v));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_PrintString(benchmark::State& state) { printValue(state, tmpl::Value::string("Quendo")); }
void BM_PrintInt(benchmark::State& state) { printValue(state, tmpl::Value::integer(-1234567)); }
// In doubles 0.1 + 0.2 is 0.30000000000000004, so this value needs 17 significant digits to
// round-trip, where 0.3 needs one.
void BM_PrintFloat(benchmark::State& state) { printValue(state, tmpl::Value::floating(0.1 + 0.2)); }

void BM_PrintMap(benchmark::State& state) {
  std::vector<std::pair<tmpl::Value, tmpl::Value>> entries;
  // Keys are added in descending order, key7 with 0 down to key0 with 7, so the entries do not
  // arrive sorted.
  for (int i = 0; i < 8; ++i)
    entries.emplace_back(tmpl::Value::string("key" + std::to_string(7 - i)), tmpl::Value::integer(i));
  printValue(state,
             tmpl::Value::map(tmpl::Type::mapOf(tmpl::Type::stringType(), tmpl::Type::intType()), entries));
}

void BM_Sprintf(benchmark::State& state) {
  std::vector<tmpl::Value> args = {tmpl::Value::string("Quendo"), tmpl::Value::integer(42),
                                   tmpl::Value::floating(3.14159)};
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    tmpl::appendSprintf(out, "name=%s count=%5d ratio=%.2f %q", args);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_PrintString);
BENCHMARK(BM_PrintInt);
BENCHMARK(BM_PrintFloat);
BENCHMARK(BM_PrintMap);
BENCHMARK(BM_Sprintf);

}  // namespace

BENCHMARK_MAIN();
