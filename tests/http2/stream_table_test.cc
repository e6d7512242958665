// The session's streams by ID: found, added at the end or in place, erased,
// iterated in ascending order.
#include "https/http2/stream_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace https::http2 {
namespace {

// Operations: "+N" adds stream N, "-N" erases it; after all of them
// the table holds `want` in order, and `absent` are not found.
struct TableCase {
  const char* name;
  std::vector<std::string> operations;
  std::vector<uint32_t> want;
  std::vector<uint32_t> absent;
};

class StreamTableOps : public ::testing::TestWithParam<TableCase> {};

TEST_P(StreamTableOps, HoldsWhatWasAddedAndNotErased) {
  const TableCase& tc = GetParam();
  // Distinct addresses stand for the records; the table never reads them.
  std::vector<char> records(64);
  const auto recordOf = [&](uint32_t id) { return reinterpret_cast<StreamRecord*>(&records[id]); };
  StreamTable t;
  for (const std::string& op : tc.operations) {
    const auto id = static_cast<uint32_t>(std::stoul(op.substr(1)));
    if (op[0] == '+') t.insert(id, recordOf(id));
    if (op[0] == '-') t.erase(id);
  }
  std::vector<uint32_t> held;
  for (const auto& [id, record] : t) {
    held.push_back(id);
    EXPECT_EQ(record, recordOf(id));
    EXPECT_EQ(t.find(id), recordOf(id));
  }
  EXPECT_EQ(held, tc.want);
  EXPECT_EQ(t.size(), tc.want.size());
  EXPECT_EQ(t.empty(), tc.want.empty());
  for (uint32_t id : tc.absent) EXPECT_EQ(t.find(id), nullptr) << id;
  t.release();
  EXPECT_EQ(t.size(), tc.want.size());  // releasing never drops what is held
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamTableOps,
    ::testing::Values(TableCase{"Empty", {}, {}, {0, 1}},
                      TableCase{"GrowingIds", {"+1", "+3", "+5"}, {1, 3, 5}, {0, 2, 4, 7}},
                      TableCase{
                          "EraseMiddleFirstLast", {"+1", "+3", "+5", "+7", "-3", "-1", "-7"}, {5}, {1, 3, 7}},
                      TableCase{"EraseAbsentChangesNothing", {"+1", "-3", "-9"}, {1}, {3, 9}},
                      TableCase{"AddedOutOfOrder", {"+9", "+3", "+7", "+1"}, {1, 3, 7, 9}, {5}},
                      TableCase{"EraseAllThenAddAgain", {"+1", "+3", "-1", "-3", "+5"}, {5}, {1, 3}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace https::http2
