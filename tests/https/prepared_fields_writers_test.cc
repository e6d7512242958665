// Both response writers send a header that took a prepared set whole exactly
// as they send the same fields set one by one: for sets they may send as
// they stand and for sets with fields they must change or leave out, with
// every status, framing and connection rule that excludes fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http2/block_capturing_port.h"
#include "https/http/header_recycling.h"
#include "https/http/prepared_fields.h"
#include "https/http2/stream_record_pool.h"
#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

struct SetCase {
  const char* label;
  std::vector<PreparedFields::Field> fields;
};

std::vector<SetCase> setCases() {
  return {
      {"file",
       {{"Accept-Ranges", "bytes"},
        {"Content-Length", "10"},
        {"Content-Type", "text/css; charset=utf-8"},
        {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}}},
      {"without length", {{"Content-Type", "text/plain"}, {"X-Tab", "a\tb"}}},
      {"connection fields", {{"Connection", "close"}, {"Keep-Alive", "timeout=5"}, {"Upgrade", "h2c"}}},
      {"keep-alive", {{"Connection", "keep-alive"}, {"Content-Length", "10"}}},
      {"transfer codings", {{"Transfer-Encoding", "chunked"}, {"Te", "trailers"}}},
      {"identity coding", {{"Transfer-Encoding", "identity"}, {"Content-Length", "10"}}},
      {"trailers coding", {{"Transfer-Encoding", "trailers"}}},
      {"date and empty value", {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"X-Empty", ""}}},
      // Sets the writers must change or leave out field by field.
      {"line ends", {{"X-Line", "a\r\nb"}, {"Content-Type", "text/plain"}}},
      {"blanks at the ends", {{"X-Blank", " v\t"}, {"Content-Length", "10"}}},
      {"bad name", {{"Bad Name", "v"}, {"X-Ok", "ok"}}},
      {"lower-case name", {{"x-lower", "v"}, {"Content-Length", "10"}}},
      {"control byte", {{"X-Control", "a\x01"}, {"Etag", "\"e\""}}},
  };
}

// What the handler does after its fields are in place.
struct ActionCase {
  const char* label;
  void (*act)(ResponseWriter&);
};

const ActionCase kActions[] = {
    {"ten bytes", [](ResponseWriter& w) { (void)w.write("0123456789"); }},
    {"nothing", [](ResponseWriter&) {}},
    {"not modified", [](ResponseWriter& w) { w.writeHeader(304); }},
    {"no content", [](ResponseWriter& w) { w.writeHeader(204); }},
    {"status then ten bytes",
     [](ResponseWriter& w) {
       w.writeHeader(200);
       (void)w.write("0123456789");
     }},
    {"large body", [](ResponseWriter& w) { (void)w.write(std::string(5000, 'b')); }},
};

// The fields of `c` on `w`'s header, taken whole or set one by one with the
// names as they stand.
void putFields(ResponseWriter& w, const SetCase& c, bool whole) {
  Header& h = w.header();
  if (whole) {
    h.adopt(std::make_shared<const PreparedFields>(std::span<const PreparedFields::Field>(c.fields)));
    return;
  }
  for (const PreparedFields::Field& f : c.fields) setRawField(h, f.name, f.value);
}

TEST(PreparedFieldsWriters, Http1SendsTheSetAsItsFieldsOneByOne) {
  const std::string requests[] = {
      "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
      "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /x HTTP/1.0\r\n\r\n",
      "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
  };
  for (const SetCase& set : setCases()) {
    for (const ActionCase& action : kActions) {
      std::string answers[2];
      for (bool whole : {false, true}) {
        Router router;
        router.handle("/x", [&](ResponseWriter& w, Request&) {
          putFields(w, set, whole);
          action.act(w);
        });
        for (const std::string& request : requests) {
          answers[whole] += testing::withoutDates(testing::exchange(router, request).response) + "\n--\n";
        }
      }
      EXPECT_EQ(answers[true], answers[false]) << set.label << ", " << action.label;
    }
  }
}

std::vector<std::string> withoutDateLine(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (line.starts_with("date: ")) line = "date: <date>";
  }
  return lines;
}

TEST(PreparedFieldsWriters, Http2SendsTheSetAsItsFieldsOneByOne) {
  for (const SetCase& set : setCases()) {
    for (const ActionCase& action : kActions) {
      for (bool isHead : {false, true}) {
        std::vector<std::string> blocks[2];
        for (bool whole : {false, true}) {
          http2::BlockCapturingPort port;
          http2::StreamRecordPool pool;
          http2::StreamRecord* r = pool.make(port, 1, isHead);
          putFields(r->writer, set, whole);
          action.act(r->writer);
          r->writer.finish();
          ASSERT_EQ(port.blocks.size(), 1u) << set.label << ", " << action.label;
          blocks[whole] = withoutDateLine(port.blocks.front());
          pool.free(r);
        }
        EXPECT_EQ(blocks[true], blocks[false])
            << set.label << ", " << action.label << (isHead ? ", HEAD" : "");
      }
    }
  }
}

}  // namespace
}  // namespace https
