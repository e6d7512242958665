// A connection's stream records reuse their storage, and a reused record
// starts exactly like a new one.
#include "https/http2/stream_record_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/block_capturing_port.h"

namespace https::http2 {
namespace {

// Dirties records taken from a StreamRecordPool, frees them, and checks what the pool hands out
// next and how many it keeps. The first case sends a response through a record's writer into the
// capturing port, then compares the next record with defaults and with a new Request. The second
// frees more records than the pool may keep and then empties it.
TEST(StreamRecordPool, AReusedRecordStartsAfresh) {
  BlockCapturingPort port;
  StreamRecordPool pool;
  StreamRecord* first = pool.make(port, 1, false);
  first->moveTo(StreamState::halfClosedRemote);
  first->sendWindow = 7;
  first->headersSent = true;
  first->badRequestText = "x";
  first->request.header.add("X-Test", "1");
  // Strings and a header block longer than a string holds in place, so that
  // their buffers are the ones handed on.
  const std::string longText(100, 'x');
  first->request.method = "M" + longText;
  first->request.rawTarget = "/" + longText + "?q";
  first->request.url.path = "/" + longText;
  first->request.url.rawPath = "/%78" + longText;
  first->request.url.rawQuery = "q" + longText;
  first->request.host = "h" + longText;
  first->request.remoteAddr = "a" + longText;
  first->writer.header().set("X-Earlier-Stream", longText);
  first->writer.header().set("X-Other", "1");
  first->writer.header().set("Date", "d1");
  first->writer.writeHeader(204);
  first->writer.finish();
  ASSERT_EQ(port.blocks.size(), 1u);
  // Names come out in lower case and sorted after :status, so Date, though set last, is expected
  // first among the fields.
  EXPECT_EQ(port.blocks[0], (std::vector<std::string>{":status: 204", "date: d1",
                                                     "x-earlier-stream: " + longText, "x-other: 1"}));
  pool.free(first);
  EXPECT_EQ(pool.kept(), 1u);

  StreamRecord* second = pool.make(port, 3, true);
  // Only the pointer value of first is compared; once freed, the record is reached through second
  // alone.
  EXPECT_EQ(second, first);  // the same storage
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(second->id, 3u);
  EXPECT_EQ(second->state, StreamState::open);
  EXPECT_EQ(second->sendWindow, 0);
  EXPECT_FALSE(second->headersSent);
  EXPECT_TRUE(second->badRequestText.empty());
  EXPECT_TRUE(second->request.header.empty());
  const Request fresh;
  EXPECT_EQ(second->request.method, fresh.method);
  EXPECT_EQ(second->request.rawTarget, fresh.rawTarget);
  EXPECT_EQ(second->request.url.path, fresh.url.path);
  EXPECT_EQ(second->request.url.rawPath, fresh.url.rawPath);
  EXPECT_EQ(second->request.url.rawQuery, fresh.url.rawQuery);
  EXPECT_EQ(second->request.host, fresh.host);
  EXPECT_EQ(second->request.remoteAddr, fresh.remoteAddr);
  EXPECT_TRUE(second->writer.header().empty());
  // The reused block holds this stream's fields alone.
  second->writer.header().set("Content-Type", "a/b");
  second->writer.header().set("Date", "d2");
  second->writer.writeHeader(204);
  second->writer.finish();
  ASSERT_EQ(port.blocks.size(), 2u);
  // The port gathers the blocks of both streams, so this one has index 1; an x-earlier-stream
  // field left in the reused writer would show up here.
  EXPECT_EQ(port.blocks[1], (std::vector<std::string>{":status: 204", "content-type: a/b", "date: d2"}));
  pool.free(second);
}

TEST(StreamRecordPool, KeepsAtMostItsBoundAndReleasesAll) {
  BlockCapturingPort port;
  StreamRecordPool pool;
  std::vector<StreamRecord*> held;
  // All records are held until the loop ends, so no make can reuse an earlier one and five more
  // than the bound are out at once. The IDs run 1, 3, 5, odd as HTTP/2 requires of client streams.
  for (uint32_t i = 0; i < StreamRecordPool::kMaxKept + 5; ++i)
    held.push_back(pool.make(port, 2 * i + 1, false));
  for (StreamRecord* r : held) pool.free(r);
  EXPECT_EQ(pool.kept(), StreamRecordPool::kMaxKept);
  pool.release();
  EXPECT_EQ(pool.kept(), 0u);
}

}  // namespace
}  // namespace https::http2
