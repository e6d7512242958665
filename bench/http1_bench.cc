// Hot paths of HTTP/1.x serving: parsing a request head, deciding and framing
// a small response, and the route table's dispatch. The "allocs" counter is
// the number of heap allocations per iteration (0 in the steady state).
#include <benchmark/benchmark.h>

// The counting operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>
#include <string>

#include "https/files/file_server.h"
#include "https/http/default_answers.h"
#include "https/http1/output.h"
#include "https/http1/request_head.h"
#include "https/http1/response_writer.h"
#include "https/http/router.h"

namespace {

// Global operator new is replaced by a counting one, and the benchmarks report how far the count
// moved during the timed loop, averaged over the iterations. Each runs its path once before taking
// the starting count, so that buffers which are reused have already grown. The response benchmarks
// chain an input and an output over a stream that drops writes, a body over the input and a writer
// over the output. Every pass resets the body, then the writer that points to it, and ends with
// finish and releaseIfEmpty.
std::atomic<long> allocations{0};

}  // namespace

void* operator new(size_t n) {
  // Relaxed order is enough: the count must be atomic, but no other memory is published through
  // it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for size 0; hence the request for 1 byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick this sized form for a delete, so it has to release with free just like the
// unsized one.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace https {
namespace {

// Takes every write and drops it.
class NullStream final : public Stream {
 public:
  // Zero bytes means end of stream. The benchmarks parse request heads straight from strings and
  // give the body length 0, so they need no data from here.
  support::Result<size_t> read(char*, size_t) override { return size_t{0}; }
  support::Status write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  void closeWrite() override {}
  void close() override {}
  size_t bytes = 0;
};

const std::string kHead =
    "GET /resource/style.css?v=3 HTTP/1.1\r\nHost: localhost:8443\r\nUser-Agent: bench/1.0\r\n"
    "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n\r\n";

// Take `before` after the warm-up and right before the loop, or setup allocations are counted too.
// The difference is divided by the iterations: 3000 allocations over 1000 iterations show as 3.
void countAllocations(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_ParseRequestHead(benchmark::State& state) {
  Request request;
  http1::RequestHeadFacts facts;
  (void)http1::parseRequestHead(kHead, request, facts);  // warm the reused buffers
  long before = allocations.load();
  for (auto _ : state) {
    http1::HeadVerdict v = http1::parseRequestHead(kHead, request, facts);
    benchmark::DoNotOptimize(v);
  }
  countAllocations(state, before);
}
BENCHMARK(BM_ParseRequestHead);

void BM_SmallResponse(benchmark::State& state) {
  NullStream stream;
  http1::Output output(stream);
  http1::ResponseWriter1 writer(output);
  http1::RequestFacts facts;
  const std::string page(static_cast<size_t>(state.range(0)), 'x');
  auto once = [&] {
    writer.reset(facts, nullptr);
    writer.header().set("Content-Type", "text/html");
    (void)writer.write(page);
    writer.finish();
    output.releaseIfEmpty();
  };
  once();
  long before = allocations.load();
  for (auto _ : state) once();
  countAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(stream.bytes));
}
BENCHMARK(BM_SmallResponse)->Arg(20)->Arg(2000)->Arg(20000);

// A browser's head of a dozen fields, then an answer whose handler sets its
// fields before the status and reads a few request fields: the cost of the
// header fields on both sides of one request.
const std::string kBrowserHead =
    "GET /resource/style.css HTTP/1.1\r\nHost: localhost:8443\r\nConnection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\nsec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\nAccept: text/css,*/*;q=0.1\r\nSec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: style\r\nReferer: https://localhost:8443/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\n"
    "If-Modified-Since: Sat, 02 Jan 2027 10:00:00 GMT\r\n\r\n";

void BM_BrowserRequestFields(benchmark::State& state) {
  NullStream stream;
  http1::Output output(stream);
  http1::ResponseWriter1 writer(output);
  Request request;
  http1::RequestHeadFacts headFacts;
  const std::string css(600, 'c');
  auto once = [&] {
    (void)http1::parseRequestHead(kBrowserHead, request, headFacts);
    writer.reset(http1::RequestFacts{}, nullptr);
    benchmark::DoNotOptimize(request.header.value("If-Modified-Since"));
    benchmark::DoNotOptimize(request.header.value("If-None-Match"));
    benchmark::DoNotOptimize(request.header.value("Range"));
    Header& h = writer.header();
    h.set("Content-Type", "text/css; charset=utf-8");
    h.set("Last-Modified", "Sat, 02 Jan 2027 10:00:00 GMT");
    h.set("Accept-Ranges", "bytes");
    writer.writeHeader(200);
    (void)writer.write(css);
    writer.finish();
    output.releaseIfEmpty();
  };
  once();
  long before = allocations.load();
  for (auto _ : state) once();
  countAllocations(state, before);
}
BENCHMARK(BM_BrowserRequestFields);

// One request `head` parsed, dispatched through `router` and answered, per
// iteration.
void benchDispatch(benchmark::State& state, Router& router, const std::string& head) {
  NullStream stream;
  http1::Output output(stream);
  http1::ResponseWriter1 writer(output);
  Request request;
  http1::RequestHeadFacts headFacts;
  auto once = [&] {
    (void)http1::parseRequestHead(head, request, headFacts);
    writer.reset(http1::RequestFacts{}, nullptr);
    router.dispatch(writer, request);
    writer.finish();
    output.releaseIfEmpty();
  };
  once();
  long before = allocations.load();
  for (auto _ : state) once();
  countAllocations(state, before);
}

void BM_DispatchNotFound(benchmark::State& state) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request& r) { notFoundAnswer(w, r); });
  router.handle("/resource/", [](ResponseWriter& w, Request&) { (void)w.write("file"); });
  benchDispatch(state, router, "GET /missing/page HTTP/1.1\r\nHost: localhost\r\n\r\n");
}
BENCHMARK(BM_DispatchNotFound);

timespec yearAhead() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 365 * 24 * 3600;
  return now;
}

// The file route for a 2 KiB style sheet: argument 0 opens, reads and closes
// the file every time; 1 answers from the worker's copy after a status of
// the path.
void BM_DispatchSmallFile(benchmark::State& state) {
  char dir[] = "/tmp/http1_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string file = std::string(dir) + "/style.css";
  std::ofstream(file) << std::string(2048, 'x');
  FileCacheLimits limits;
  if (state.range(0) == 0) {
    limits.maxEntries = 0;
  } else {
    limits.now = yearAhead;  // the new file counts as settled
  }
  Router router;
  router.handle("/", fileServer(dir, limits));
  benchDispatch(state, router, "GET /style.css HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ::unlink(file.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_DispatchSmallFile)->ArgName("cached")->Arg(0)->Arg(1);

}  // namespace
}  // namespace https

BENCHMARK_MAIN();
