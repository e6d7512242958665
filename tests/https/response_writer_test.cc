// Exact response bytes of the HTTP/1.x response writer for handler actions,
// over the real connection loop and a socket pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "tests/testing/http1_exchange.h"

namespace https {
namespace {

using testing::exchange;
using testing::withoutDates;
using testing::withoutLogTimes;

// Handlers store the outcome of their write here, and the ResponseWriterErrors tests read it once
// exchange() has returned. Each handler that uses it overwrites it, "none" standing for success,
// so a value left by an earlier test cannot pass for a new one.
std::string lastWriteError;

// One handler and the exact bytes the connection must carry. The request may hold several requests
// back to back; the response is then everything sent until the end, so a missing second answer
// shows that the connection was closed. A row that leaves log empty demands that nothing is
// logged.
struct WriterCase {
  const char* name;
  std::string request;
  Handler handler;
  std::string response;  // with "<date>" for the Date value
  std::string log = "";  // log lines without their time stamps
};

// Writes total bytes in steps of piece, the last one shorter: 2049 by 100 gives twenty writes of
// 100 and one of 49. The piece must not be zero, or the loop would never advance.
void writeInPieces(ResponseWriter& w, size_t total, size_t piece) {
  std::string chunk(piece, 'a');
  for (size_t done = 0; done < total; done += piece) {
    (void)w.write(std::string_view(chunk).substr(0, std::min(piece, total - done)));
  }
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kHead = "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kGet10 = "GET /x HTTP/1.0\r\n\r\n";
const std::string kGet10KeepAlive = "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
// The type the writer fills in for an empty body or a body of plain letters when the handler names
// none. It must stay above kChunked3000, whose initializer reads it: objects in one source file
// are initialized in the order they are defined.
const std::string kPlainText = "Content-Type: text/plain; charset=utf-8\r\n";

// A handler's single write of 3000 bytes, answered to a GET.
const std::string kChunked3000 = "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlainText +
                                 "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'a') +
                                 "\r\n0\r\n\r\n";

// In the expected bytes the handler's own fields come first, sorted by name, followed by those the
// writer adds: Date, Content-Length, Content-Type, Connection, Transfer-Encoding. Chunk sizes are
// hexadecimal, so 800 is 2048 bytes and bb8 is 3000. An unread request body of 100 bytes is
// discarded and the next request answered, while one of 300000 bytes makes the answer say
// "Connection: close".
std::vector<WriterCase> writerCases() {
  // Exactly one full buffer, the largest body here that gets a counted length. With 2049 bytes
  // written by 100, the last write of 49 is split: 48 bytes complete the first chunk of 2048 and
  // the remaining one becomes a chunk of its own.
  std::string a2048(2048, 'a');
  return {
      {"EmptyAnswer", kGet, [](ResponseWriter&, Request&) {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n" + kPlainText + "\r\n"},
      {"EmptyAnswerToHead", kHead, [](ResponseWriter&, Request&) {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlainText + "\r\n"},
      {"ExactlyOneBufferGetsLength", kGet, [](ResponseWriter& w, Request&) { writeInPieces(w, 2048, 100); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + kPlainText + "\r\n" + a2048},
      {"OneByteMoreIsChunked", kGet, [](ResponseWriter& w, Request&) { writeInPieces(w, 2049, 100); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlainText + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
           a2048 + "\r\n1\r\na\r\n0\r\n\r\n"},
      {"LargeSingleWritePassesWhole", kGet,
       [](ResponseWriter& w, Request&) { (void)w.write(std::string(3000, 'a')); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlainText + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           std::string(3000, 'a') + "\r\n0\r\n\r\n"},
      {"HeadCountsBodyButSendsNone", kHead, [](ResponseWriter& w, Request&) { writeInPieces(w, 100, 10); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 100\r\n" + kPlainText + "\r\n"},
      {"NotModifiedDropsContentType", kGet,
       [](ResponseWriter& w, Request&) {
         // The type is set on purpose, since the expected answer to a 304 carries neither it nor a
         // length, not even one the writer would add.
         w.header().set("Content-Type", "text/css");
         w.writeHeader(304);
       },
       "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
      {"NoContentDropsLength", kGet,
       [](ResponseWriter& w, Request&) {
         // Unlike the 304 above, a 204 loses only its length: the handler's Content-Type is still
         // sent.
         w.header().set("Content-Length", "0");
         w.header().set("Content-Type", "text/css");
         w.writeHeader(204);
       },
       "HTTP/1.1 204 No Content\r\nContent-Type: text/css\r\nDate: <date>\r\n\r\n"},
      {"Http10ClosesAfterAnswer", kGet10 + kGet10,
       [](ResponseWriter& w, Request&) { (void)w.write("hello"); },
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + kPlainText + "\r\nhello"},
      {"Http10KeepAliveStaysOpen", kGet10KeepAlive + kGet10KeepAlive,
       [](ResponseWriter& w, Request&) { (void)w.write("hello"); },
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + kPlainText +
           "Connection: keep-alive\r\n\r\nhello"
           "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" +
           kPlainText + "Connection: keep-alive\r\n\r\nhello"},
      {"Http10LongAnswerEndsByClose", kGet10KeepAlive + kGet10,
       [](ResponseWriter& w, Request&) { writeInPieces(w, 3000, 1000); },
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kPlainText + "\r\n" + std::string(3000, 'a')},
      {"RequestAsksToClose", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + kGet,
       [](ResponseWriter& w, Request&) { (void)w.write("hi"); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText +
           "Connection: close\r\n\r\nhi"},
      {"HandlerAsksToClose", kGet + kGet,
       [](ResponseWriter& w, Request&) {
         // The handler's field is sent in its sorted place, ahead of Date, and the writer adds no
         // second one. It also takes effect: two requests come in and only the first is answered.
         w.header().set("Connection", "close");
         (void)w.write("hi");
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText +
           "\r\nhi"},
      {"WritePastDeclaredLengthFails", kGet + kGet,
       [](ResponseWriter& w, Request&) {
         // The write of six bytes is refused whole, so not even the five that would fit are sent.
         // The client is still owed five bytes and would take a following answer for them, which
         // is why the second request must stay unanswered.
         w.header().set("Content-Length", "5");
         support::Result<size_t> r = w.write("123456");
         lastWriteError = r.ok() ? "none" : r.error().text();
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: <date>\r\n" + kPlainText + "\r\n"},
      {"SecondStatusIsLoggedAndIgnored", kGet,
       [](ResponseWriter& w, Request&) {
         w.writeHeader(201);
         w.writeHeader(500);
       },
       "HTTP/1.1 201 Created\r\nDate: <date>\r\nContent-Length: 0\r\n" + kPlainText + "\r\n",
       "http: response status set more than once; keeping 201, ignoring 500\n"},
      {"InvalidDeclaredLengthIsDropped", kGet,
       [](ResponseWriter& w, Request&) {
         // A value that is not a number cannot frame the body. It is logged and left out, and the
         // buffered body is counted instead, giving 3.
         w.header().set("Content-Length", "12x");
         (void)w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n" + kPlainText + "\r\nabc",
       "http: invalid Content-Length of \"12x\"\n"},
      {"LengthWithTransferCodingDropsLength", kGet,
       [](ResponseWriter& w, Request&) {
         // The coding wins over the length. The handler's "gzip" stays a field of its own and
         // "chunked" is added as a second one, because the body still needs an end the client can
         // find. No Content-Type is filled in here.
         w.header().set("Content-Length", "3");
         w.header().set("Transfer-Encoding", "gzip");
         (void)w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "http: response carries Transfer-Encoding \"gzip\" together with a Content-Length of 3; the length is "
       "dropped\n"},
      // The keep-alive rules still count the length that the coding drops:
      // the HTTP/1.0 client is told "keep-alive", and the end of the body is
      // the end of the connection.
      {"Http10KeepAliveWithLengthAndCoding", kGet10KeepAlive + kGet10,
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Length", "3");
         w.header().set("Transfer-Encoding", "gzip");
         (void)w.write("abc");
       },
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\nabc",
       "http: response carries Transfer-Encoding \"gzip\" together with a Content-Length of 3; the length is "
       "dropped\n"},
      {"IdentityCodingClosesInsteadOfChunking", kGet + kGet,
       [](ResponseWriter& w, Request&) {
         // With this coding the body has neither a length nor chunks, so closing the connection is
         // what ends it. The second request therefore gets no answer.
         w.header().set("Transfer-Encoding", "identity");
         (void)w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nDate: <date>\r\nConnection: close\r\n\r\nabc"},
      {"HandlerFieldsSortedAndCleaned", kGet,
       [](ResponseWriter& w, Request&) {
         // The name is sent as X-B. Carriage return and line feed each become a space, hence the
         // two spaces in "two  lines", and the blanks at both ends go. Left as they are, the line
         // ends would split the field in two on the wire.
         w.header().add("x-b", " two\r\nlines ");
         w.header().add("X-A", "1");
         w.header().add("X-A", "2");
         // A Date from the handler replaces the writer's own, so just one is sent, and it stands
         // in the sorted order.
         w.header().set("Date", "yesterday");
         (void)w.write("<html>");
       },
       "HTTP/1.1 200 OK\r\nDate: yesterday\r\nX-A: 1\r\nX-A: 2\r\nX-B: two  lines\r\nContent-Length: 6\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n<html>"},
      {"ChangesAfterStatusAreNotSent", kGet,
       [](ResponseWriter& w, Request&) {
         w.header().set("X-Before", "1");
         w.writeHeader(200);
         // The status fixes the fields to send. The handler may go on changing its header, but the
         // answer is built from the fields as they were at writeHeader.
         w.header().set("X-After", "1");
       },
       "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 0\r\n" + kPlainText + "\r\n"},
      {"RemovalAfterStatusIsNotSent", kGet,
       [](ResponseWriter& w, Request&) {
         // The reference is taken before the status and used after it: the handler keeps changing
         // the same object, and the writer must hold the earlier fields elsewhere.
         Header& h = w.header();
         h.set("X-Before", "1");
         h.set("Content-Type", "text/css");
         w.writeHeader(200);
         h.del("X-Before");
         // Erasing needs a field that is there. The lookup succeeds because writeHeader leaves the
         // handler's own header as it was. The type sent is still text/css, not one the writer
         // would fill in.
         h.fields().erase(h.fields().find("Content-Type"));
         h.add("X-After", "1");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: "
       "0\r\n\r\n"},
      {"ValueChangedAfterStatusIsNotSent", kGet,
       [](ResponseWriter& w, Request&) {
         Header& h = w.header();
         h.set("X-Before", "1");
         w.writeHeader(200);
         // This assignment goes through an iterator and calls no method of Header that could
         // notice it. The earlier fields must thus be kept by the time fields() hands out the
         // list; keeping them at clear() would already save the value "2".
         h.fields().find("X-Before")->second.front() = "2";
         h.clear();
       },
       "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 0\r\n" + kPlainText + "\r\n"},
      {"FetchAfterStatusFreezesHeader", kGet,
       [](ResponseWriter& w, Request&) {
         w.header().set("X-Before", "1");
         (void)w.write("ab");  // status 200 here
         // The two bytes fit the buffer, so nothing has been sent when these changes are made. It
         // is the status set by the write, not the sending, that fixes the fields.
         w.header().set("X-After", "1");
         w.header().del("X-Before");
       },
       "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText + "\r\nab"},
      {"InvalidLengthStaysDroppedWhenHeaderChangesLater", kGet,
       [](ResponseWriter& w, Request&) {
         Header& h = w.header();
         h.set("Content-Length", "12x");
         w.writeHeader(200);
         // This change makes the writer keep the fields as they stood at the status. The copy must
         // not bring back the length already rejected there, and the complaint is expected in the
         // log once only.
         h.set("X-After", "1");
       },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n" + kPlainText + "\r\n",
       "http: invalid Content-Length of \"12x\"\n"},
      {"FieldsOfAnEarlierAnswerAreGone", kGet + "GET /y HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, Request& r) {
         // One handler answers both requests of the connection and tells them apart by the target.
         // The first leaves a field with two values and another set after the status; if either
         // survived the reuse of the connection, it would show in the second answer.
         if (r.rawTarget == "/x") {
           w.header().add("X-First", std::string(40, 'f'));
           w.header().add("X-First", "second value");
           w.writeHeader(200);
           w.header().set("X-Late", "1");
         } else {
           w.header().set("X-Second", r.method);
         }
       },
       "HTTP/1.1 200 OK\r\nX-First: " + std::string(40, 'f') +
           "\r\nX-First: second value\r\nDate: <date>\r\n"
           "Content-Length: 0\r\n" +
           kPlainText + "\r\n" + "HTTP/1.1 200 OK\r\nX-Second: GET\r\nDate: <date>\r\nContent-Length: 0\r\n" +
           kPlainText + "\r\n"},
      {"CodeWithoutPhrase", kGet, [](ResponseWriter& w, Request&) { w.writeHeader(299); },
       "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n" + kPlainText + "\r\n"},
      {"UnreadSmallBodyIsDiscarded",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b') + kGet,
       [](ResponseWriter& w, Request&) { (void)w.write("ok"); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText + "\r\nok" +
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText + "\r\nok"},
      {"UnreadLargeBodyClosesConnection",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b') + kGet,
       [](ResponseWriter& w, Request&) { (void)w.write("ok"); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText +
           "Connection: close\r\n\r\nok"},
      {"UnreadChunkedBodyIsDiscarded",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kGet,
       [](ResponseWriter& w, Request&) { (void)w.write("ok"); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText + "\r\nok" +
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kPlainText + "\r\nok"},
      // A write past the buffer decides the header while the handler runs:
      // the unread body is settled then, before the first bytes go out.
      {"UnreadSmallBodyIsDiscardedAtTheFirstLargeWrite",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b') + kGet,
       [](ResponseWriter& w, Request&) { (void)w.write(std::string(3000, 'a')); },
       kChunked3000 + kChunked3000},
      {"UnreadLargeBodyClosesAtTheFirstLargeWrite",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b') + kGet,
       [](ResponseWriter& w, Request&) { (void)w.write(std::string(3000, 'a')); },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlainText +
           "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'a') +
           "\r\n0\r\n\r\n"},
      // The body read after the header was decided is gone: the handler
      // meets its end.
      {"BodyReadAfterTheHeaderIsSettled", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       [](ResponseWriter& w, Request& r) {
         (void)w.write(std::string(3000, 'a'));
         char buf[8];
         // The first write is larger than the buffer, so the header was decided and the five body
         // bytes were discarded before this read. The handler sends the outcome as body text: the
         // error has 33 characters, hence the chunk size 21. A read that succeeded would send its
         // byte count and fail the comparison.
         support::Result<size_t> n = r.body->read(buf, sizeof buf);
         (void)w.write(n.ok() ? std::to_string(*n) : n.error().text());
       },
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlainText + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           std::string(3000, 'a') + "\r\n21\r\nhttp: invalid Read on closed Body\r\n0\r\n\r\n"},
  };
}

class ResponseWriterTest : public ::testing::TestWithParam<WriterCase> {};

// Runs a row over one connection and compares everything sent and everything logged. The
// comparison is of whole strings, so an extra field, a changed order or an unexpected log line
// fails as well.
TEST_P(ResponseWriterTest, SendsExactBytes) {
  const WriterCase& c = GetParam();
  Router router;
  // The pattern "/" also takes the paths /x and /y that the rows ask for.
  router.handle("/", c.handler);
  testing::ExchangeResult result = exchange(router, c.request);
  EXPECT_EQ(withoutDates(result.response), c.response);
  EXPECT_EQ(withoutLogTimes(result.log), c.log);
}

// The last argument makes the row's name part of the test's name. GoogleTest requires these names
// to be non-empty, unique and free of spaces and punctuation, which a new row has to respect.
INSTANTIATE_TEST_SUITE_P(Table, ResponseWriterTest, ::testing::ValuesIn(writerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The room a caller may fill itself is exactly what a write would only
// keep: none before the status, for a status without a body or past a
// declared length, else what the 2048-byte buffer has left.
TEST(ResponseWriterBodyRoom, RoomIsWhatAWriteWouldOnlyKeep) {
  // The setup runs inside a handler, and room is what bodyRoom() must return right after it.
  struct RoomCase {
    const char* name;
    std::function<void(ResponseWriter&)> setup;
    size_t room;
  };
  // The numbers follow from the 2048-byte buffer. Three bytes written leave 2045. After 100 and
  // then 2000 bytes, 1948 of the second write fill the buffer, which is passed on, and the other
  // 52 are kept, leaving 1996. A write of 2050 into the empty buffer bypasses it and leaves all
  // 2048. Exactly 2048 bytes are held, not passed on, so the room is 0.
  const std::vector<RoomCase> cases = {
      {"BeforeTheStatus", [](ResponseWriter&) {}, 0},
      {"AfterAWrite", [](ResponseWriter& w) { (void)w.write("abc"); }, 2045},
      {"FullBuffer", [](ResponseWriter& w) { (void)w.write(std::string(2048, 'a')); }, 0},
      {"AfterTheBufferPassedOn",
       [](ResponseWriter& w) {
         (void)w.write(std::string(100, 'a'));
         (void)w.write(std::string(2000, 'a'));
       },
       1996},
      {"AfterALargeWritePassedWhole", [](ResponseWriter& w) { (void)w.write(std::string(2050, 'a')); }, 2048},
      {"StatusWithoutBody", [](ResponseWriter& w) { w.writeHeader(204); }, 0},
      {"DeclaredLength",
       [](ResponseWriter& w) {
         // Two of five declared bytes are written, so 3 remain; the smaller limit counts, not the
         // 2046 bytes free in the buffer.
         w.header().set("Content-Length", "5");
         (void)w.write("ab");
       },
       3},
      {"DeclaredLengthReached",
       [](ResponseWriter& w) {
         // The buffer has space left, but one more byte would exceed the declared length.
         w.header().set("Content-Length", "2");
         (void)w.write("ab");
       },
       0},
      // Shared bytes stand for the buffer's content: bytes kept after them
      // would go out before them.
      {"AfterASharedWrite",
       [](ResponseWriter& w) {
         // Static, so that the string outlives the handler: its bytes may still be waiting to be
         // sent when the handler returns.
         static const auto owner = std::make_shared<const std::string>("shared");
         (void)w.write(std::string(2050, 'a'));  // passed on whole: the buffer is there and empty
         (void)w.writeShared(*owner, owner);
       },
       0},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no row expects, so a handler that never ran fails the comparison instead of matching
    // a room of 0.
    size_t room = SIZE_MAX;
    Router router;
    router.handle("/", [&](ResponseWriter& w, Request&) {
      c.setup(w);
      // Asked while the handler runs, since afterwards the writer finishes the answer and the
      // buffer's state is gone.
      room = w.bodyRoom();
    });
    (void)exchange(router, kGet);
    EXPECT_EQ(room, c.room);
  }
}

// Bytes kept through the room are framed and counted as if written.
TEST(ResponseWriterBodyRoom, KeptBytesAreFramedAsWritten) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) {
    (void)w.write("a");
    // The write before this sets the status; without it the room would be 0 and nothing would be
    // kept. It leaves 2047 bytes, which the b's use up exactly. The "c" then finds the buffer
    // full, so 2048 bytes leave as chunk 800 and "c" follows in a chunk of 1.
    w.keepBody(std::string(w.bodyRoom(), 'b'));
    (void)w.write("c");
  });
  testing::ExchangeResult result = exchange(router, kGet);
  EXPECT_EQ(withoutDates(result.response), "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kPlainText +
                                               "Transfer-Encoding: chunked\r\n\r\n800\r\na" +
                                               std::string(2047, 'b') + "\r\n1\r\nc\r\n0\r\n\r\n");
}

// The handler itself learns of the refusal: the error comes back from the write that would pass
// the limit.
TEST(ResponseWriterErrors, WritePastDeclaredLengthReportsError) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "5");
    support::Result<size_t> r = w.write("123456");
    lastWriteError = r.ok() ? "none" : r.error().text();
  });
  (void)exchange(router, kGet);
  EXPECT_EQ(lastWriteError, "http: wrote more than the declared Content-Length");
}

// A 304 has no body, so a single byte is already refused.
TEST(ResponseWriterErrors, BodyForbiddenByStatus) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) {
    w.writeHeader(304);
    support::Result<size_t> r = w.write("x");
    lastWriteError = r.ok() ? "none" : r.error().text();
  });
  (void)exchange(router, kGet);
  EXPECT_EQ(lastWriteError, "http: request method or response status code does not allow body");
}

// The 3 and 9 bytes wait in the buffer until the handler returns. Only then is the length of 12
// known, and header and body can leave together in one system call.
TEST(ResponseWriterSystemCalls, SmallAnswerLeavesInOneWrite) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/html");
    (void)w.write("<p>");
    (void)w.write("hello</p>");
  });
  testing::ExchangeResult result = exchange(router, kGet);
  EXPECT_EQ(result.writeCalls, 1);
  EXPECT_NE(result.response.find("Content-Length: 12\r\n"), std::string::npos);
}

TEST(ResponseWriterSystemCalls, HeaderTravelsWithTheFirstLargePiece) {
  Router router;
  router.handle("/", [](ResponseWriter& w, Request&) {
    // With a declared length the body is sent without chunk framing, so the bytes after the header
    // can be counted directly. Each piece of 32768 bytes exceeds the buffer and goes out while the
    // handler runs.
    w.header().set("Content-Length", "65536");
    std::string piece(32768, 'z');
    (void)w.write(piece);
    (void)w.write(piece);
  });
  testing::ExchangeResult result = exchange(router, kGet);
  EXPECT_EQ(result.writeCalls, 2);  // header and first piece, then the second piece alone
  // The 4 is the blank line's own length; what remains after it must be the two pieces, 65536
  // bytes together.
  EXPECT_EQ(result.response.size() - result.response.find("\r\n\r\n") - 4, 65536u);
}

}  // namespace
}  // namespace https
