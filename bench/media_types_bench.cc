// Hot paths of the file route that run once per request: the extension
// lookup, content sniffing, Range parsing and the date form.
#include <benchmark/benchmark.h>

#include <string>

#include "https/files/byte_ranges.h"
#include "https/http/http_date.h"
#include "https/files/media_types.h"
#include "https/http/sniff.h"

namespace {

void BM_TypeByExtension(benchmark::State& state) {
  const std::string exts[] = {".css", ".HTML", ".js", ".png", ".unknown"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(https::typeByExtension(exts[i++ % 5]));
}
BENCHMARK(BM_TypeByExtension);

void BM_DetectHtml(benchmark::State& state) {
  const std::string body =
      "  \n<!DOCTYPE html><html><head><title>x</title></head><body>" + std::string(600, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(https::detectContentType(body));
}
BENCHMARK(BM_DetectHtml);

void BM_DetectPlainText(benchmark::State& state) {
  // The worst case: every row is tried and 512 bytes are scanned.
  const std::string body(4096, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(https::detectContentType(body));
}
BENCHMARK(BM_DetectPlainText);

void BM_ParseRange(benchmark::State& state) {
  for (auto _ : state) {
    auto r = https::parseByteRanges("bytes=0-499, 1000-1499, -200", 100000);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseRange);

void BM_FormatHttpDate(benchmark::State& state) {
  char buf[https::kHttpDateLength];
  time_t t = 1700000000;
  for (auto _ : state) {
    https::formatHttpDate(t++, buf);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FormatHttpDate);

void BM_ParseHttpDate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(https::parseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"));
}
BENCHMARK(BM_ParseHttpDate);

}  // namespace
BENCHMARK_MAIN();
