// Where new connections are served: the accepting worker unless another
// serves fewer.
#include "https/runtime/connection_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace https {
namespace {

std::vector<int> openCounts(const ConnectionPlacement& p, size_t workers) {
  std::vector<int> counts;
  for (size_t w = 0; w < workers; ++w) counts.push_back(p.openOn(w));
  return counts;
}

struct Case {
  const char* what;
  std::vector<size_t> acceptedOn;  // the worker that accepted each connection, in order
  std::vector<int> closeAfter;     // placements after which the first still open one closes
  std::vector<int> open;           // connections open per worker at the end
};

TEST(ConnectionPlacement, ConnectionsEndEvenlySpread) {
  const Case cases[] = {
      {"eight accepted by one worker end two on each", {0, 0, 0, 0, 0, 0, 0, 0}, {}, {2, 2, 2, 2}},
      {"eight accepted by two workers", {1, 3, 1, 3, 1, 3, 1, 3}, {}, {2, 2, 2, 2}},
      {"a worker one ahead hands the next to the idle one", {0, 1, 2, 0}, {}, {1, 1, 1, 1}},
      {"the accepting worker keeps it when none serves fewer", {2, 2, 2, 2, 2}, {}, {1, 1, 2, 1}},
      {"a closed connection's worker takes the next one", {0, 0, 0, 0, 3}, {4}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionPlacement placement(4);
    std::vector<size_t> placed;
    size_t nextToClose = 0;
    for (size_t i = 0; i < c.acceptedOn.size(); ++i) {
      placed.push_back(placement.place(c.acceptedOn[i]));
      for (int after : c.closeAfter) {
        if (after == static_cast<int>(i + 1)) placement.closed(placed[nextToClose++]);
      }
    }
    EXPECT_EQ(openCounts(placement, 4), c.open);
  }
}

}  // namespace
}  // namespace https
