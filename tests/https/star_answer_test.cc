// The answer to "OPTIONS *": how much of a request body it takes from the
// client, whatever piece sizes the body hands out, and when it ends the
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "https/http/default_answers.h"

namespace https {
namespace {

// A body of `size` bytes that hands out at most `piece` bytes per read and
// counts what it handed out.
class CountingBody final : public Body {
 public:
  CountingBody(size_t size, size_t piece) : size_(size), piece_(piece) {}
  support::Result<size_t> read(char* buf, size_t len) override {
    // The smallest of the caller's buffer, the piece size and what is left. taken_ never passes
    // size_, so the subtraction can't wrap, and a used-up body returns 0, its end. With size 5000
    // and piece 1000, a large enough buffer gets five reads of 1000 and then 0.
    size_t n = std::min({len, piece_, size_ - taken_});
    std::fill(buf, buf + n, 'x');
    taken_ += n;
    return n;
  }
  void close() override { closed_ = true; }
  size_t taken() const { return taken_; }
  bool closed() const { return closed_; }

 private:
  size_t size_;
  size_t piece_;
  size_t taken_ = 0;
  bool closed_ = false;
};

// Keeps an answer in memory, so that a test can look at its status, headers and body without a
// connection.
class RecordingWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int status) override {
    // The first status wins, as 0 stands for none sent yet; a later call changes nothing.
    if (status_ == 0) status_ = status;
  }
  // Unlike writeHeader, this leaves status_ alone: an answer that only writes a body still shows
  // status 0 and fails the status checks.
  support::Result<size_t> write(std::string_view bytes) override {
    body_.append(bytes);
    return bytes.size();
  }
  void answerStatusOnly(int status) override {
    statusOnly_ = true;
    writeHeader(status);
  }
  // Whether the answer asks to close an HTTP/1.x connection after it.
  bool closes() const {
    // A missing header gives a null pointer, so it is tested before the value. The value must be
    // exactly "close", in lower case.
    const std::string* connection = header_.get("Connection");
    return connection != nullptr && *connection == "close";
  }
  int status_ = 0;
  bool statusOnly_ = false;
  std::string body_;

 private:
  Header header_;
};

struct StarCase {
  std::string name;
  size_t bodySize;
  size_t piece;
  int protoMajor;
  size_t expectTaken;
  bool expectClose;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const StarCase& c, std::ostream* os) { *os << c.name; }

class StarAnswerTest : public ::testing::TestWithParam<StarCase> {};

TEST_P(StarAnswerTest, TakesAtMostTheLimitAndOneByteMore) {
  const StarCase& c = GetParam();
  CountingBody body(c.bodySize, c.piece);
  Request r;
  r.method = "OPTIONS";
  r.rawTarget = "*";
  r.protoMajor = c.protoMajor;
  r.protoMinor = c.protoMajor == 1 ? 1 : 0;
  r.contentLength = static_cast<int64_t>(c.bodySize);
  r.body = &body;
  RecordingWriter w;
  starAnswer(w, r);
  EXPECT_EQ(w.status_, 200);
  // Fatal on purpose, because the next line dereferences the pointer.
  ASSERT_NE(w.header().get("Content-Length"), nullptr);
  EXPECT_EQ(*w.header().get("Content-Length"), "0");
  EXPECT_EQ(w.body_, "");
  // The one byte past the limit is what tells a longer body from one that ends exactly there: a
  // body of kLimit bytes gives kLimit, one of 5000 gives kLimit + 1.
  EXPECT_EQ(body.taken(), c.expectTaken);
  EXPECT_EQ(w.closes(), c.expectClose);
  EXPECT_FALSE(w.statusOnly_);
  // The body is closed only where the connection is to end; the HTTP/2 row goes over the limit
  // too, yet its body must stay open.
  EXPECT_EQ(body.closed(), c.expectClose);
}

constexpr size_t kLimit = kStarBodyLimit;

// The 5000-byte rows need kLimit below 5000, or the body would run out before the extra byte. A
// piece of 1 << 20 is larger than each body here, so only the reader's own buffer length can hold
// a read back.
INSTANTIATE_TEST_SUITE_P(
    Table, StarAnswerTest,
    ::testing::Values(StarCase{"NoBody", 0, 1024, 1, 0, false}, StarCase{"SmallBody", 10, 1024, 1, 10, false},
                      StarCase{"ExactlyTheLimitInPieces", kLimit, 1024, 1, kLimit, false},
                      StarCase{"ExactlyTheLimitWhole", kLimit, 1 << 20, 1, kLimit, false},
                      StarCase{"OneByteOver", kLimit + 1, 1024, 1, kLimit + 1, true},
                      StarCase{"LongerInKilobytePieces", 5000, 1024, 1, kLimit + 1, true},
                      StarCase{"LongerInOddPieces", 5000, 1000, 1, kLimit + 1, true},
                      StarCase{"LongerInOneRead", 100000, 1 << 20, 1, kLimit + 1, true},
                      StarCase{"LongerByteByByte", 5000, 1, 1, kLimit + 1, true},
                      StarCase{"LongerOverHttp2KeepsTheConnection", 5000, 1024, 2, kLimit + 1, false}),
    [](const ::testing::TestParamInfo<StarCase>& info) { return info.param.name; });

// Any other method gets a status-only 400; only HTTP/1.1 is told to close.
struct OtherMethodCase {
  std::string name;
  int protoMajor;
  int protoMinor;
  bool expectClose;
};

void PrintTo(const OtherMethodCase& c, std::ostream* os) { *os << c.name; }

class StarOtherMethodTest : public ::testing::TestWithParam<OtherMethodCase> {};

TEST_P(StarOtherMethodTest, GetsAStatusOnlyBadRequest) {
  // One large enough read could drain this body, so a count of 0 shows that it wasn't read at all.
  CountingBody body(100, 1024);
  Request r;
  r.method = "GET";
  r.rawTarget = "*";
  r.protoMajor = GetParam().protoMajor;
  r.protoMinor = GetParam().protoMinor;
  r.contentLength = 100;
  r.body = &body;
  RecordingWriter w;
  starAnswer(w, r);
  EXPECT_EQ(w.status_, 400);
  EXPECT_TRUE(w.statusOnly_);
  EXPECT_EQ(w.closes(), GetParam().expectClose);
  EXPECT_EQ(body.taken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StarOtherMethodTest,
                         ::testing::Values(OtherMethodCase{"Http11", 1, 1, true},
                                           OtherMethodCase{"Http10", 1, 0, false},
                                           OtherMethodCase{"Http2", 2, 0, false}),
                         [](const ::testing::TestParamInfo<OtherMethodCase>& info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and free of spaces and punctuation.
                           return info.param.name;
                         });

}  // namespace
}  // namespace https
