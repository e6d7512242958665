// SETTINGS_INITIAL_WINDOW_SIZE entries move every open stream's send window
// by the difference to the initial window before the frame; a window that
// would overflow at any entry is a connection error, even if a later entry
// of the same frame brings it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/scripted_client.h"

namespace https::http2 {
namespace {

using testing::Client;
using testing::requestFields;
using testing::serveScripted;

struct WindowCase {
  uint32_t raisedBy;              // WINDOW_UPDATE on stream 1 before the frame
  std::vector<uint32_t> entries;  // the frame's initial window entries, in order
  std::string outcome;            // the first DATA frame's length, or the GOAWAY
};

class InitialWindowEntries : public ::testing::TestWithParam<WindowCase> {};

TEST_P(InitialWindowEntries, MoveOpenStreamsOnce) {
  Router router;
  router.handle("/big", [](ResponseWriter& w, Request&) { (void)w.write(std::string(5000, 'd')); });
  std::string outcome;
  serveScripted(router, [&](Client& c) {
    // A zero initial window keeps the answer waiting until the frame under test.
    std::string out(kClientPreface);
    appendSettings(out, {{static_cast<uint16_t>(SettingId::initialWindowSize), 0}});
    appendSettingsAck(out);
    out += c.headers(1, requestFields("GET", "/big"), true);
    if (GetParam().raisedBy > 0) appendWindowUpdate(out, 1, GetParam().raisedBy);
    std::vector<Setting> entries;
    for (uint32_t v : GetParam().entries)
      entries.push_back({static_cast<uint16_t>(SettingId::initialWindowSize), v});
    appendSettings(out, entries);
    c.send(out);
    for (std::string e = c.next(); !e.empty(); e = c.next()) {
      if (e.starts_with("goaway")) {
        outcome = e;
        break;
      }
      if (e.starts_with("data 1 ")) {
        outcome = std::to_string(e.size() - std::string("data 1 ").size() - (e.ends_with(" end") ? 4 : 0));
        break;
      }
    }
  });
  EXPECT_EQ(outcome, GetParam().outcome);
}

constexpr uint32_t kMax = 2147483647;

INSTANTIATE_TEST_SUITE_P(
    Table, InitialWindowEntries,
    ::testing::Values(WindowCase{0, {1000}, "1000"},
                      WindowCase{0, {70000, 1000}, "1000"},  // the last entry holds, applied once
                      WindowCase{0, {kMax}, "5000"},         // the whole body
                      WindowCase{kMax, {0}, "5000"},         // no change: no overflow
                      WindowCase{kMax, {1}, "goaway FLOW_CONTROL_ERROR"},
                      WindowCase{kMax, {1, 0}, "goaway FLOW_CONTROL_ERROR"},  // overflows at the first entry
                      WindowCase{kMax - 10, {10, 0}, "5000"},  // reaches the limit, no overflow
                      WindowCase{0, {kMax, kMax}, "5000"}));

}  // namespace
}  // namespace https::http2
