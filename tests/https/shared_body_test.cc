// Body bytes written as shared (ResponseWriter::writeShared) are held by the
// writer instead of copied: what the client receives is what the same plain
// writes send, on both protocols, whatever writes come before or after them,
// and the bytes stay valid until sent although the handler has let go of
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http2/scripted_client.h"
#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

// Bytes that are overwritten when their last owner lets go, so that a body
// sent from them after that shows it.
struct ScribbledOnRelease {
  std::string bytes;
  explicit ScribbledOnRelease(std::string b) : bytes(std::move(b)) {}
  ~ScribbledOnRelease() { std::fill(bytes.begin(), bytes.end(), '#'); }
};

struct Piece {
  size_t size;
  bool shared;
  char fill;
};

struct SequenceCase {
  const char* label;
  std::vector<Piece> pieces;
  const char* declaredLength = nullptr;  // a Content-Length the handler sets
  int status = 0;                        // set before writing when not 0
};

// Sizes around the HTTP/1.x buffer (2048) and the HTTP/2 one (4096).
std::vector<SequenceCase> sequenceCases() {
  return {
      {"one small", {{10, true, 'a'}}},
      {"one at the HTTP/1 buffer", {{2048, true, 'a'}}},
      {"one past the HTTP/1 buffer", {{2049, true, 'a'}}},
      {"one at the HTTP/2 buffer", {{4096, true, 'a'}}},
      {"one past the HTTP/2 buffer", {{4097, true, 'a'}}},
      {"empty", {{0, true, 'a'}}},
      {"shared then plain", {{10, true, 'a'}, {20, false, 'b'}}},
      {"shared then plain past the buffer", {{2000, true, 'a'}, {3000, false, 'b'}}},
      {"plain then shared", {{20, false, 'b'}, {10, true, 'a'}}},
      {"shared twice", {{10, true, 'a'}, {10, true, 'c'}}},
      {"shared then filling shared", {{2048, true, 'a'}, {1, true, 'c'}}},
      {"many shared", {{1000, true, 'a'}, {1000, true, 'b'}, {1000, true, 'c'}, {2000, true, 'd'}}},
      {"within a declared length", {{10, true, 'a'}}, "10"},
      {"short of a declared length", {{4, true, 'a'}}, "10"},
      {"past a declared length", {{12, true, 'a'}}, "10"},
      {"status without a body", {{10, true, 'a'}}, nullptr, 304},
  };
}

// The handler of a case: each piece written plain or shared (`asShared`
// false writes every piece plain), what each write returned appended to
// `results`. The shared bytes' only owner after the write is the writer.
Handler sequenceHandler(const SequenceCase& c, bool asShared, std::string& results) {
  return [&c, asShared, &results](ResponseWriter& w, Request&) {
    if (c.declaredLength != nullptr) w.header().set("Content-Length", c.declaredLength);
    if (c.status != 0) w.writeHeader(c.status);
    for (const Piece& p : c.pieces) {
      auto bytes = std::make_shared<ScribbledOnRelease>(std::string(p.size, p.fill));
      const std::string_view view = bytes->bytes;
      auto written = p.shared && asShared ? w.writeShared(view, std::move(bytes)) : w.write(view);
      results += written.ok() ? std::to_string(*written) : written.error().text();
      results += ';';
    }
    results += '|';
  };
}

TEST(SharedBody, Http1SendsWhatPlainWritesSend) {
  const std::string requests[] = {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n",
                                  "GET /x HTTP/1.0\r\n\r\n"};
  for (const SequenceCase& c : sequenceCases()) {
    for (const std::string& request : requests) {
      std::string answers[2];
      std::string results[2];
      for (bool asShared : {false, true}) {
        Router router;
        router.handle("/x", sequenceHandler(c, asShared, results[asShared]));
        answers[asShared] = testing::withoutDates(testing::exchange(router, request).response);
      }
      EXPECT_EQ(answers[true], answers[false]) << c.label << ": " << request.substr(0, 4);
      EXPECT_EQ(results[true], results[false]) << c.label << ": " << request.substr(0, 4);
      EXPECT_EQ(answers[true].find('#'), std::string::npos) << c.label;
    }
  }
}

// The events of stream 1 and 3 (GET and HEAD) without the date.
std::vector<std::string> http2Answers(Router& router) {
  std::vector<std::string> events;
  http2::testing::serveScripted(router, [&](http2::testing::Client& c) {
    c.withFields = true;
    std::string out = http2::testing::Client::opening();
    out += c.headers(1, http2::testing::requestFields("GET", "/x"), true);
    out += c.headers(3, http2::testing::requestFields("HEAD", "/x"), true);
    http2::appendGoAway(out, 0, http2::ErrorCode::noError, {});
    c.send(out);
    events = c.untilClosed();
  });
  std::vector<std::string> answers;
  for (uint32_t id : {1u, 3u}) {
    for (std::string e : http2::testing::ofStream(events, id)) {
      const size_t date = e.find("\ndate: ");
      if (date != std::string::npos) e.replace(date, e.find('\n', date + 1) - date, "\ndate: <date>");
      answers.push_back(e);
    }
  }
  return answers;
}

TEST(SharedBody, Http2SendsWhatPlainWritesSend) {
  for (const SequenceCase& c : sequenceCases()) {
    std::vector<std::string> answers[2];
    std::string results[2];
    for (bool asShared : {false, true}) {
      Router router;
      router.handle("/x", sequenceHandler(c, asShared, results[asShared]));
      answers[asShared] = http2Answers(router);
    }
    EXPECT_EQ(answers[true], answers[false]) << c.label;
    EXPECT_EQ(results[true], results[false]) << c.label;
    for (const std::string& e : answers[true]) EXPECT_EQ(e.find('#'), std::string::npos) << c.label;
  }
}

}  // namespace
}  // namespace https
