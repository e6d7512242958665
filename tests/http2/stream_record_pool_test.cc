// A connection's stream records reuse their storage, and a reused record
// starts exactly like a new one.
#include "https/http2/stream_record_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "https/http2/stream_port.h"

namespace https::http2 {
namespace {

class NoPort final : public StreamPort {
 public:
  support::Status writeHeaders(StreamRecord&, const HeaderField*, size_t, std::string_view, bool) override {
    return support::Error("unused");
  }
  support::Status writeData(StreamRecord&, std::string_view, bool) override {
    return support::Error("unused");
  }
  void bodyConsumed(StreamRecord&, size_t) override {}
  void continueBeforeBody(StreamRecord&) override {}
};

TEST(StreamRecordPool, AReusedRecordStartsAfresh) {
  NoPort port;
  StreamRecordPool pool;
  StreamRecord* first = pool.make(port, 1, false);
  first->moveTo(StreamState::halfClosedRemote);
  first->sendWindow = 7;
  first->headersSent = true;
  first->badRequestText = "x";
  first->request.header.add("X-Test", "1");
  pool.free(first);
  EXPECT_EQ(pool.kept(), 1u);

  StreamRecord* second = pool.make(port, 3, true);
  EXPECT_EQ(second, first);  // the same storage
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(second->id, 3u);
  EXPECT_EQ(second->state, StreamState::open);
  EXPECT_EQ(second->sendWindow, 0);
  EXPECT_FALSE(second->headersSent);
  EXPECT_TRUE(second->badRequestText.empty());
  EXPECT_TRUE(second->request.header.empty());
  pool.free(second);
}

TEST(StreamRecordPool, KeepsAtMostItsBoundAndReleasesAll) {
  NoPort port;
  StreamRecordPool pool;
  std::vector<StreamRecord*> held;
  for (uint32_t i = 0; i < StreamRecordPool::kMaxKept + 5; ++i)
    held.push_back(pool.make(port, 2 * i + 1, false));
  for (StreamRecord* r : held) pool.free(r);
  EXPECT_EQ(pool.kept(), StreamRecordPool::kMaxKept);
  pool.release();
  EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
}  // namespace https::http2
