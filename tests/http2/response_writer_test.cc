// The HTTP/2 response writer's header block for handler headers of every
// size: names and fields that fit the writer's own room and those past it
// come out alike (status, the handler's fields sorted and in lower case,
// every value), and a record reused after a large block holds nothing of it.
#include "https/http2/response_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "http2/block_capturing_port.h"
#include "https/http/header_recycling.h"
#include "https/http2/stream_record_pool.h"

namespace https::http2 {
namespace {

struct BlockCase {
  const char* label;
  size_t fields;       // "X-Field-NNN" names, 11 bytes each
  size_t valuesEach;   // values per field
  size_t extraLength;  // bytes added to the last name
};

// The handler's fields of `c` set on `h`; returns the block lines expected
// after ":status" (names sorted, in lower case, one line per value).
std::vector<std::string> fill(Header& h, const BlockCase& c) {
  std::vector<std::string> expected = {":status: 204", "date: d"};
  for (size_t i = 0; i < c.fields; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Field-%03zu", i);
    std::string n = name;
    if (i + 1 == c.fields) n += std::string(c.extraLength, 'q');
    std::string lower = n;
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    for (size_t v = 0; v < c.valuesEach; ++v) {
      const std::string value = "v" + std::to_string(i) + "." + std::to_string(v);
      h.add(n, value);
      expected.push_back(lower + ": " + value);
    }
  }
  h.set("Date", "d");
  return expected;
}

class HeaderBlockSizes : public ::testing::TestWithParam<BlockCase> {};

TEST_P(HeaderBlockSizes, CarryEveryFieldInOrder) {
  const BlockCase& c = GetParam();
  BlockCapturingPort port;
  StreamRecordPool pool;
  // Twice on the same storage: a small answer after the large one as well.
  for (int round = 0; round < 2; ++round) {
    StreamRecord* r = pool.make(port, 1 + 2 * static_cast<uint32_t>(round), false);
    const std::vector<std::string> expected =
        round == 0 ? fill(r->writer.header(), c) : fill(r->writer.header(), BlockCase{"small", 1, 1, 0});
    r->writer.writeHeader(204);
    r->writer.finish();
    ASSERT_EQ(port.blocks.size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(port.blocks.back(), expected) << c.label << " round " << round;
    pool.free(r);
  }
}

// The writer holds 384 bytes of names ("date" is 4 of them) and 20 fields
// (":status", the handler's, and three it may add) in its own room.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderBlockSizes,
    ::testing::Values(BlockCase{"none", 0, 0, 0}, BlockCase{"a few", 3, 1, 0},
                      BlockCase{"fields at the room", 15, 1, 0},    // 1 + 15 + date + 3 = 20
                      BlockCase{"fields past the room", 16, 1, 0},  // 21
                      BlockCase{"values past the room", 4, 6, 0},   // 24 values, 4 names
                      BlockCase{"names at the room", 2, 1, 384 - 4 - 22},
                      BlockCase{"names past the room", 2, 1, 384 - 4 - 22 + 1},
                      BlockCase{"many of both", 60, 3, 1000}),
    [](const auto& info) {
      std::string name = info.param.label;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// Names of every kind side by side: the common response names, others that
// are lowered one by one, and those the block leaves out, each with a valid
// and an invalid value.
struct NameCase {
  const char* name;
  const char* line;  // the block line of the value "v", null when left out
};

TEST(HeaderBlockNames, LowerKeptAndLeftOutAlike) {
  const NameCase cases[] = {
      {"Accept-Ranges", "accept-ranges: v"},
      {"Cache-Control", "cache-control: v"},
      {"Content-Encoding", "content-encoding: v"},
      {"Content-Range", "content-range: v"},
      {"Content-Type", "content-type: v"},
      {"Etag", "etag: v"},
      {"Last-Modified", "last-modified: v"},
      {"Location", "location: v"},
      {"Vary", "vary: v"},
      {"X-Content-Type-Options", "x-content-type-options: v"},
      {"X-Other", "x-other: v"},
      {"Zz-Last", "zz-last: v"},
      {"Aa-First", "aa-first: v"},
      {"Connection", nullptr},
      {"Keep-Alive", nullptr},
      {"Upgrade", nullptr},
      {"Bad Name", nullptr},
      {"Transfer-Encoding", nullptr},
  };
  BlockCapturingPort port;
  StreamRecordPool pool;
  StreamRecord* r = pool.make(port, 1, false);
  Header& h = r->writer.header();
  std::vector<std::string> expected = {":status: 204"};
  for (const NameCase& c : cases) {
    setRawField(h, c.name, "v");
    addRawField(h, c.name, "bad\nvalue");  // never sent, whatever the name
    if (c.line != nullptr) expected.push_back(c.line);
  }
  setRawField(h, "Date", "d");
  expected.push_back("date: d");
  r->writer.writeHeader(204);
  r->writer.finish();
  ASSERT_EQ(port.blocks.size(), 1u);
  // The order of the fields is the other test's: compared here as sets.
  std::vector<std::string> got = port.blocks.back();
  std::sort(got.begin() + 1, got.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(got, expected);
  pool.free(r);
}

}  // namespace
}  // namespace https::http2
