// Decoding request header blocks as a browser sends them: our HPACK decoder
// against libnghttp2's inflater (the decoder the server used before).
//
//   DecodeBrowserPage: a fresh decoder per iteration takes the blocks of a
//     page load on one connection (the page, then four resources), whose
//     first block fills the dynamic table and whose later ones lean on it;
//   DecodeRepeatedRequest: a warm decoder takes a block of indexed fields
//     only (the steady state of a connection).
//
// Compare the pairs in alternating rounds on one pinned core, e.g.
//   for i in 1 2 3 4 5; do for d in Ours Nghttp2; do
//     taskset -c 3 build/bench/hpack_bench --benchmark_filter="_$d\$"; done; done
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "https/http2/hpack.h"

namespace https::http2 {
namespace {

std::vector<HeaderField> browserRequest(std::string_view path, std::string_view accept, std::string_view dest,
                                        std::string_view mode) {
  return {
      {":method", "GET"},
      {":authority", "localhost:8443"},
      {":scheme", "https"},
      {":path", path},
      {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\""},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Linux\""},
      {"upgrade-insecure-requests", "1"},
      {"user-agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36"},
      {"accept", accept},
      {"sec-fetch-site", dest == "document" ? "none" : "same-origin"},
      {"sec-fetch-mode", mode},
      {"sec-fetch-dest", dest},
      {"referer", dest == "document" ? "" : "https://localhost:8443/"},
      {"accept-encoding", "gzip, deflate, br"},
      {"accept-language", "en-US,en;q=0.9"},
      {"cookie", "session=9f86d081884c7d659a2feaa0c55ad015; theme=dark"},
  };
}

// The blocks of a page load, encoded as a client's encoder does.
std::vector<std::string> pageLoadBlocks() {
  const std::vector<std::vector<HeaderField>> requests = {
      browserRequest(
          "/",
          "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
          "q=0.8,application/signed-exchange;v=b3;q=0.7",
          "document", "navigate"),
      browserRequest("/resource/style.css", "text/css,*/*;q=0.1", "style", "no-cors"),
      browserRequest("/resource/app.js", "*/*", "script", "no-cors"),
      browserRequest("/resource/logo.png", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8",
                     "image", "no-cors"),
      browserRequest("/resource/font.woff2", "*/*", "font", "cors"),
  };
  HpackEncoder encoder;
  std::vector<std::string> blocks;
  for (const auto& fields : requests) {
    blocks.emplace_back();
    if (!encoder.encode(fields.data(), fields.size(), blocks.back())) std::abort();
  }
  return blocks;
}

struct CountingSink final : FieldSink {
  size_t bytes = 0;
  void onField(std::string_view name, std::string_view value) override {
    bytes += name.size() + value.size();
  }
};

// The way the server drove libnghttp2's inflater: one call per field.
size_t inflate(nghttp2_hd_inflater* inflater, const std::string& block) {
  auto in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  size_t bytes = 0;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) std::abort();
    in += used;
    left -= static_cast<size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) bytes += nv.namelen + nv.valuelen;
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      return bytes;
    }
  }
}

void DecodeBrowserPage_Ours(benchmark::State& state) {
  const std::vector<std::string> blocks = pageLoadBlocks();
  for (auto _ : state) {
    HpackDecoder decoder;
    CountingSink sink;
    for (const std::string& b : blocks) {
      if (!decoder.decode(b, true, sink)) std::abort();
    }
    benchmark::DoNotOptimize(sink.bytes);
  }
}

void DecodeBrowserPage_Nghttp2(benchmark::State& state) {
  const std::vector<std::string> blocks = pageLoadBlocks();
  for (auto _ : state) {
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) std::abort();
    size_t bytes = 0;
    for (const std::string& b : blocks) bytes += inflate(inflater, b);
    benchmark::DoNotOptimize(bytes);
    nghttp2_hd_inflate_del(inflater);
  }
}

// A request, and the same again: a block of indexed fields only, for a
// warm decoder.
struct Repeated {
  std::string first;
  std::string again;
};

Repeated repeatedRequest() {
  HpackEncoder encoder;
  const auto fields = browserRequest("/resource/font.woff2", "*/*", "font", "cors");
  Repeated r;
  if (!encoder.encode(fields.data(), fields.size(), r.first)) std::abort();
  if (!encoder.encode(fields.data(), fields.size(), r.again)) std::abort();
  return r;
}

void DecodeRepeatedRequest_Ours(benchmark::State& state) {
  const Repeated blocks = repeatedRequest();
  HpackDecoder decoder;
  CountingSink sink;
  if (!decoder.decode(blocks.first, true, sink)) std::abort();
  for (auto _ : state) {
    if (!decoder.decode(blocks.again, true, sink)) std::abort();
  }
  benchmark::DoNotOptimize(sink.bytes);
}

void DecodeRepeatedRequest_Nghttp2(benchmark::State& state) {
  const Repeated blocks = repeatedRequest();
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) std::abort();
  size_t bytes = inflate(inflater, blocks.first);
  for (auto _ : state) bytes += inflate(inflater, blocks.again);
  benchmark::DoNotOptimize(bytes);
  nghttp2_hd_inflate_del(inflater);
}

// A response header block of a warm encoder, as the server sends one per
// request: every field already in the dynamic table.
void EncodeRepeatedResponse(benchmark::State& state) {
  const HeaderField fields[] = {{":status", "200"},
                                {"content-type", "text/html; charset=utf-8"},
                                {"content-length", "5213"},
                                {"date", "Sun, 03 Jan 2027 13:56:00 GMT"}};
  HpackEncoder encoder;
  std::string out;
  if (!encoder.encode(fields, 4, out)) std::abort();
  for (auto _ : state) {
    out.clear();
    if (!encoder.encode(fields, 4, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(EncodeRepeatedResponse);
BENCHMARK(DecodeBrowserPage_Ours);
BENCHMARK(DecodeBrowserPage_Nghttp2);
BENCHMARK(DecodeRepeatedRequest_Ours);
BENCHMARK(DecodeRepeatedRequest_Nghttp2);

}  // namespace
}  // namespace https::http2

BENCHMARK_MAIN();
