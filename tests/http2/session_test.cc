// The HTTP/2 session without sockets or tasks: client frames in, the
// server's frames and the handlers it starts out, rule by rule.
#include "https/http2/session.h"

#include <gtest/gtest.h>

#include "https/http2/held_header_bytes.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "http2/frame_events.h"
#include "http2/hpack_blocks.h"
#include "http2/scripted_client.h"
#include "tests/testing/http1_exchange.h"

namespace https::http2 {
namespace {

using testing::describeFrames;
using testing::requestFields;
using Clock = std::chrono::steady_clock;

// Plays the connection around a session: records the handlers it starts and
// the writes it completes, and encodes the client's header blocks.
class Harness final : public SessionOwner, public StreamPort {
 public:
  // `info_` is built before `session` because the session refers to it. The opening SETTINGS is
  // dropped here, so a test's first take() starts with the frames that answer its own input.
  Harness() : info_(testing::testConnectionInfo()), session(*this, *this, info_) {
    session.start();
    session.outputTaken();  // the server's SETTINGS
  }
  // Handlers a test left running are finished after the close, so that their records can go before
  // the session does. The loop calls handlerFinished() directly because finish() would erase from
  // `started` while it is being walked.
  ~Harness() override {
    session.close();
    for (StreamRecord* r : started) {
      if (r->handlerRunning) session.handlerFinished(*r, false);
    }
    session.advance(now);
  }

  // The frames written since the last call.
  std::vector<std::string> take() {
    // One decoder reads all the output in order, since a header block may refer to table entries
    // that earlier blocks added. Output that holds HEADERS must therefore not be discarded without
    // passing through here.
    std::vector<std::string> events = describeFrames(session.output(), decoder_);
    session.outputTaken();
    return events;
  }

  // Feeds client bytes and then gives the session one turn of the serve loop. Calls may split a
  // frame anywhere: the session returns how many bytes it used, and the rest stays in `input_` to
  // be joined with the next call's bytes.
  void receive(const std::string& bytes) {
    input_ += bytes;
    input_.erase(0, session.receive(input_, now));
    session.advance(now);
  }

  // Only encodes; nothing reaches the session until the result is passed to receive(). The
  // encoder's table changes with each block, so blocks have to be received in the order they were
  // built.
  std::string headers(uint32_t stream, const std::vector<HeaderField>& fields, bool endStream) {
    std::string block, out;
    encoder_.encode(fields.data(), fields.size(), block);
    appendHeaderBlock(out, stream, block, endStream);
    return out;
  }

  // The handler of `r` answers: a header block and `body`; with `thenAdvance`
  // the serve loop's turn follows.
  void answer(StreamRecord& r, std::string body, bool endStream, bool thenAdvance = true) {
    // The body is kept in the harness because a write can outlast this call: with a window of 3,
    // "hello" sends "hel" now and "lo" only after a later WINDOW_UPDATE.
    bodies_.push_back(std::move(body));
    // Starting from an empty write clears what an earlier one left in the record, its `done` flag
    // included.
    r.write = PendingWrite();
    r.write.kind = PendingWrite::Kind::headers;
    r.write.fields = status_;
    r.write.count = 1;
    r.write.data = bodies_.back();
    r.write.endStream = endStream;
    session.submitWrite(r, now);
    // Skipping this turn lets a test see what submitWrite() alone has put in the output.
    if (thenAdvance) session.advance(now);
  }

  // The handler of `r` returns; the session may free its record from now on.
  void finish(StreamRecord* r) {
    // The pointer leaves `started` first, because handlerFinished() may free the record and the
    // destructor reads every record still listed. `r` has to be in the list: erasing end() is
    // undefined.
    started.erase(std::find(started.begin(), started.end(), r));
    session.handlerFinished(*r, false);
    session.advance(now);
  }

  // SessionOwner.
  void startHandler(StreamRecord& r) override { started.push_back(&r); }
  // No task sleeps on the write here, so waking it comes down to clearing the kind. `done` is left
  // as it is for the tests to check.
  void wakeWriter(StreamRecord& r) override { r.write.kind = PendingWrite::Kind::none; }

  // StreamPort (the body's reads).
  support::Status writeHeaders(StreamRecord&, const HeaderField*, size_t, std::string_view, bool) override {
    // Answers go through submitWrite() in answer(), so the two write calls of the port simply
    // fail.
    return support::Error("unused");
  }
  support::Status writeData(StreamRecord&, std::string_view, bool) override {
    return support::Error("unused");
  }
  // Bytes a body reader takes are reported straight back to the session, which does the window
  // accounting.
  void bodyConsumed(StreamRecord& r, size_t n) override { session.bodyConsumed(r, n); }
  void continueBeforeBody(StreamRecord& r) override { session.continueBeforeBody(r); }

  // Declared before `session`, so it is built first and destroyed last.
  const ConnectionInfo info_;  // the session keeps a reference

 public:
  Session session;
  // Records of handlers started and not yet finished, in starting order. The session owns them; a
  // pointer holds only until its handler is finished.
  std::vector<StreamRecord*> started;
  // The session gets its time through arguments, so tests move this value by hand and reach a
  // deadline without sleeping.
  Clock::time_point now = Clock::now();

 private:
  std::string input_;
  // Each direction of a connection has its own header table, so the client's encoder and the
  // decoder for the server's blocks live as long as the harness.
  HpackEncoder encoder_;
  HpackDecoder decoder_;
  HeaderField status_[1] = {{":status", "200"}};
  std::vector<std::string> bodies_;
};

// With no entries this is still a valid SETTINGS frame, one that changes nothing but has to be
// acknowledged.
std::string settings(std::vector<Setting> entries = {}) {
  std::string out;
  appendSettings(out, entries);
  return out;
}
// Takes the length from the payload and checks nothing else, so it can build frames that break the
// protocol, such as a PING on stream 1.
std::string frame(FrameType type, uint8_t flags, uint32_t stream, std::string payload) {
  std::string out;
  appendFrameHeader(out, static_cast<uint32_t>(payload.size()), type, flags, stream);
  return out + payload;
}
// Network byte order, highest byte first: 2 becomes 00 00 00 02.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

using Build = std::function<std::string(Harness&)>;

// One row of the rule table. `client` receives the harness so that it can encode header blocks
// with the connection's own encoder.
struct RuleCase {
  std::string name;
  Build client;                     // after the client's first SETTINGS and its acknowledgement
  std::vector<std::string> frames;  // what the server writes (the SETTINGS ack left out)
  size_t handlersStarted;
};

class Rules : public ::testing::TestWithParam<RuleCase> {};

// Each row runs on a fresh session whose SETTINGS exchange is already complete, so the frames
// compared are answers to the row's bytes alone. All of a row's bytes arrive in a single
// receive().
TEST_P(Rules, AnswerTheClientsFrames) {
  https::testing::StderrCapture quiet;  // connection errors write log lines
  Harness h;
  std::string in = settings();
  appendSettingsAck(in);
  h.receive(in);
  EXPECT_EQ(h.take(), std::vector<std::string>{"settings ack"});
  h.receive(GetParam().client(h));
  EXPECT_EQ(h.take(), GetParam().frames);
  EXPECT_EQ(h.started.size(), GetParam().handlersStarted);
  (void)quiet.finish();
}

const auto kGet = [](uint32_t) { return requestFields("GET", "/"); };

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"Ping",
                 [](Harness&) {
                   std::string o;
                   appendPing(o, false, "12345678");
                   return o;
                 },
                 {"ping ack"},
                 0},
        RuleCase{"PingAckIgnored",
                 [](Harness&) {
                   std::string o;
                   appendPing(o, true, "12345678");
                   return o;
                 },
                 {},
                 0},
        RuleCase{"SecondSettingsAck",
                 [](Harness&) {
                   // The setup has already acknowledged the server's only SETTINGS, so this
                   // acknowledgement matches nothing.
                   std::string o;
                   appendSettingsAck(o);
                   return o;
                 },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"PingOnAStream",
                 [](Harness&) { return frame(FrameType::ping, 0, 1, "12345678"); },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"NothingAnsweredAfterAnError",
                 [](Harness&) {
                   // The first PING is the error; the second is valid, and the missing "ping ack"
                   // shows that input after a connection error is not processed.
                   std::string o = frame(FrameType::ping, 0, 1, "12345678");
                   appendPing(o, false, "12345678");
                   return o;
                 },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"EvenStream",
                 [](Harness& h) { return h.headers(2, kGet(2), true); },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"StreamIdGoingDown",
                 [](Harness& h) {
                   std::string o = h.headers(3, kGet(3), true);  // encoded in the order sent
                   // Stream 3 has its handler by the time stream 1 arrives below it, which is why
                   // one handler is expected along with the GOAWAY.
                   return o + h.headers(1, kGet(1), true);
                 },
                 {"goaway PROTOCOL_ERROR"},
                 1},
        RuleCase{"DataOnAnIdleStream",
                 [](Harness&) {
                   // Stream 5 never had a HEADERS frame, so it is idle. That is an error of the
                   // connection, not of the stream.
                   std::string o;
                   appendData(o, 5, "x", false);
                   return o;
                 },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"RstOnAnIdleStream",
                 [](Harness&) {
                   std::string o;
                   appendRstStream(o, 5, ErrorCode::cancel);
                   return o;
                 },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"WindowUpdateOnAnIdleStream",
                 [](Harness&) {
                   std::string o;
                   appendWindowUpdate(o, 5, 1);
                   return o;
                 },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"ConnectionWindowOverflow",
                 [](Harness&) {
                   std::string o;
                   // The connection window starts at 65535, and 65535 + 2147483647 = 2147549182 is
                   // past the limit of 2147483647.
                   appendWindowUpdate(o, 0, 2147483647);
                   return o;
                 },
                 {"goaway FLOW_CONTROL_ERROR"},
                 0},
        RuleCase{"PushPromise",
                 [](Harness&) { return frame(FrameType::pushPromise, flags::kEndHeaders, 1, u32(2)); },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"FrameTooLarge",
                 [](Harness&) {
                   std::string o;
                   // Only the frame header is sent. The length is refused from those bytes,
                   // without waiting for a payload.
                   appendFrameHeader(o, kMaxReadFrameSize + 1, FrameType::data, 0, 1);
                   return o;
                 },
                 {"goaway FRAME_SIZE_ERROR"},
                 0},
        RuleCase{"EnablePushTwo",
                 [](Harness&) {
                   // Only 0 and 1 are valid values. The frame is not acknowledged, as the GOAWAY
                   // is the only answer.
                   return settings({{static_cast<uint16_t>(SettingId::enablePush), 2}});
                 },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"MaxFrameSizeTooSmall",
                 [](Harness&) {
                   // One below 16384, the smallest frame size a peer may announce.
                   return settings({{static_cast<uint16_t>(SettingId::maxFrameSize), 16383}});
                 },
                 {"goaway PROTOCOL_ERROR"},
                 0},
        RuleCase{"InitialWindowTooLarge",
                 [](Harness&) {
                   // One above 2147483647, the largest window. This setting has its own error
                   // code, unlike the two before it.
                   return settings({{static_cast<uint16_t>(SettingId::initialWindowSize), 2147483648u}});
                 },
                 {"goaway FLOW_CONTROL_ERROR"},
                 0},
        RuleCase{"UnknownSettingAndFrameIgnored",
                 [](Harness&) {
                   // The acknowledgement belongs to the SETTINGS frame, which is accepted despite
                   // its unknown entry; the unknown frame gets no answer.
                   return settings({{0x99, 1}}) + frame(static_cast<FrameType>(0x42), 0, 0, "zz");
                 },
                 {"settings ack"},
                 0},
        RuleCase{"PriorityOnItself",
                 [](Harness&) { return frame(FrameType::priority, 0, 1, u32(1) + std::string(1, '\x10')); },
                 {"rst 1 PROTOCOL_ERROR"},
                 0},
        RuleCase{"HeadWithABody",
                 [](Harness& h) { return h.headers(1, requestFields("HEAD", "/"), false); },
                 {"rst 1 PROTOCOL_ERROR"},
                 0},
        RuleCase{"ContentLengthsThatDiffer",
                 [](Harness& h) {
                   // Two different lengths make the request malformed. Only the stream is reset,
                   // and no handler starts.
                   return h.headers(
                       1, requestFields("POST", "/", {{"content-length", "1"}, {"content-length", "2"}}),
                       false);
                 },
                 {"rst 1 PROTOCOL_ERROR"},
                 0},
        RuleCase{"MissingPath",
                 [](Harness& h) {
                   return h.headers(1, {{":method", "GET"}, {":scheme", "https"}}, true);
                 },
                 {"rst 1 PROTOCOL_ERROR"},
                 0},
        RuleCase{"DataOnAResetStream",
                 [](Harness& h) {
                   std::string o = h.headers(1, requestFields("POST", "/"), false);
                   appendRstStream(o, 1, ErrorCode::cancel);
                   // The client has counted these 3 bytes against the connection window, so they
                   // are given back on stream 0 even though the stream is gone.
                   appendData(o, 1, "abc", false);
                   return o;
                 },
                 {"window 0 3", "rst 1 STREAM_CLOSED"},
                 1},
        RuleCase{"BodyPastItsLength",
                 [](Harness& h) {
                   std::string o = h.headers(1, requestFields("POST", "/", {{"content-length", "2"}}), false);
                   // Three bytes against a declared length of 2. The handler started with the
                   // HEADERS, before the excess was seen.
                   appendData(o, 1, "abc", false);
                   return o;
                 },
                 {"rst 1 STREAM_CLOSED"},
                 1},
        RuleCase{"ClientGoAway",
                 [](Harness& h) {
                   std::string o;
                   appendGoAway(o, 0, ErrorCode::noError, {});
                   return o + h.headers(1, kGet(1), true);  // a new stream while going away is ignored
                 },
                 {"goaway NO_ERROR"},
                 0}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// The limit is 250 open streams, and the last of the 251 has id 2 * 250 + 1 = 501. Before the
// client acknowledges the SETTINGS it may not know the limit, so the stream is merely refused;
// afterwards, exceeding it is a protocol error.
TEST(Session, TwoHundredFiftyOneStreams) {
  for (const bool acknowledged : {false, true}) {
    Harness h;
    std::string in = settings();
    if (acknowledged) appendSettingsAck(in);
    for (uint32_t i = 0; i < 251; ++i) in += h.headers(2 * i + 1, kGet(0), true);
    h.receive(in);
    EXPECT_EQ(h.take(), (std::vector<std::string>{"settings ack", acknowledged ? "rst 501 PROTOCOL_ERROR"
                                                                               : "rst 501 REFUSED_STREAM"}));
    EXPECT_EQ(h.started.size(), 250u);
  }
}

// One 4,000-byte table entry referenced 255 times: about 1 MB of fields
// from a few hundred encoded bytes (the first block also adds the entry).
std::string amplifiedBlock(bool addEntry) {
  using hpack_blocks::literal;
  std::string block = literal(":method", "GET") + literal(":scheme", "https") + literal(":path", "/") +
                      literal(":authority", "localhost");
  // 0x40 marks a literal that is added to the table. The other fields must stay out of it, or the
  // newest entry would no longer be x-amp.
  if (addEntry) block += literal("x-amp", std::string(4000, 'a'), 0x40);
  // 0xbe is an indexed field, 0x80 plus 62, the first index after the static table. The literal
  // counts as one occurrence, so both forms decode to 255 x-amp fields and the same size.
  block += std::string(addEntry ? 254 : 255, '\xbe');  // the newest entry of the table
  return block;
}

TEST(Session, DecodedHeaderBytesPastTheConnectionsBoundAreRefused) {
  // Each field counts as name plus value plus 32 bytes. The four request fields come to 128 + 10 +
  // 12 + 6 + 19 = 175 and the x-amp fields to 255 * 4037 = 1029435, together 1029610 bytes.
  constexpr size_t kStreamBytes = 4 * 32 + (7 + 3) + (7 + 5) + (5 + 1) + (10 + 9) + 255 * (32 + 5 + 4000);
  // Rounded down: a stream that would fit only in part is refused.
  constexpr size_t kAdmitted = kMaxConnectionHeaderBytes / kStreamBytes;
  Harness h;
  std::string in = settings();
  appendSettingsAck(in);
  // Two streams more than fit. Only the first block adds the table entry; the later ones depend on
  // it.
  for (uint32_t i = 0; i < kAdmitted + 2; ++i) appendHeaderBlock(in, 2 * i + 1, amplifiedBlock(i == 0), true);
  h.receive(in);
  const uint32_t firstRefused = 2 * kAdmitted + 1;
  EXPECT_EQ(h.take(), (std::vector<std::string>{
                          "settings ack", "rst " + std::to_string(firstRefused) + " REFUSED_STREAM",
                          "rst " + std::to_string(firstRefused + 2) + " REFUSED_STREAM"}));
  ASSERT_EQ(h.started.size(), kAdmitted);
  EXPECT_EQ(h.session.heldHeaderBytes(), kAdmitted * kStreamBytes);
  // The process-wide count equals this session's only if no other session holds header bytes, so
  // harnesses of earlier tests must have released theirs.
  EXPECT_EQ(processHeaderBytesHeld(), kAdmitted * kStreamBytes);

  // A stream's fields count until its record goes: reset, then its handler ends.
  StreamRecord* first = h.started.front();
  std::string reset;
  appendRstStream(reset, 1, ErrorCode::cancel);
  h.receive(reset);
  EXPECT_EQ(h.session.heldHeaderBytes(), kAdmitted * kStreamBytes);
  h.finish(first);
  EXPECT_EQ(h.session.heldHeaderBytes(), (kAdmitted - 1) * kStreamBytes);
  std::string again;
  // The id lies above both refused streams, as ids may only go up. The freed share is exactly one
  // stream's, so this one fits and the total returns to its former value.
  appendHeaderBlock(again, firstRefused + 4, amplifiedBlock(false), true);
  h.receive(again);
  EXPECT_EQ(h.take(), std::vector<std::string>{});
  EXPECT_EQ(h.started.size(), kAdmitted);
  EXPECT_EQ(h.session.heldHeaderBytes(), kAdmitted * kStreamBytes);
}

TEST(Session, AnswersGoWithinTheWindowsAndTheFrameSize) {
  Harness h;
  std::string in = settings({{static_cast<uint16_t>(SettingId::initialWindowSize), 3}});
  appendSettingsAck(in);
  in += h.headers(1, kGet(1), true);
  h.receive(in);
  ASSERT_EQ(h.started.size(), 1u);
  // The stream window of 3 lets "hel" out. The end flag has to wait for the last byte, so that
  // DATA frame carries none.
  h.answer(*h.started[0], "hello", true);
  EXPECT_EQ(h.take(), (std::vector<std::string>{"settings ack", "headers 1 200", "data 1 hel"}));
  std::string more;
  appendWindowUpdate(more, 1, 100);
  h.receive(more);
  EXPECT_EQ(h.take(), (std::vector<std::string>{"data 1 lo end"}));
  h.finish(h.started[0]);
  // The record goes once the answer is complete and the handler has returned.
  EXPECT_EQ(h.session.find(1), nullptr);
  EXPECT_EQ(h.session.streamRecordsHeld(), 0u);
}

// A handler frames its answer on its own task: what the windows and the
// output allow is in the output, and the write done, when submitWrite
// returns, with no turn of the serve loop in between.
TEST(Session, AWriteIsDoneAtOnceUnlessItMustWait) {
  struct Case {
    const char* name;
    uint32_t initialWindow;
    bool requestBodyOpen;
    std::vector<std::string> frames;  // at once, the SETTINGS ack left out
    bool done;
  };
  // The rows differ in what holds the answer back: nothing, the stream window after 3 bytes, or a
  // request body that has not ended, which holds back even the headers.
  const Case cases[] = {
      {"within the windows", 65535, false, {"headers 1 200", "data 1 hello end"}, true},
      {"beyond the stream window", 3, false, {"headers 1 200", "data 1 hel"}, false},
      {"while the request body comes", 65535, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string in = settings({{static_cast<uint16_t>(SettingId::initialWindowSize), c.initialWindow}});
    appendSettingsAck(in);
    in += h.headers(1, requestFields(c.requestBodyOpen ? "POST" : "GET", "/"), !c.requestBodyOpen);
    h.receive(in);
    ASSERT_EQ(h.started.size(), 1u);
    EXPECT_EQ(h.take(), std::vector<std::string>{"settings ack"});
    StreamRecord& r = *h.started[0];
    // Without the serve loop's turn, whatever take() finds was framed inside submitWrite().
    h.answer(r, "hello", true, false);
    EXPECT_EQ(h.take(), c.frames);
    EXPECT_EQ(r.write.done, c.done);
  }
}

TEST(Session, AnAnswerWhileTheBodyComesWaitsForItsEnd) {
  Harness h;
  std::string in = settings();
  appendSettingsAck(in);
  in += h.headers(1, requestFields("POST", "/"), false);
  appendData(in, 1, "abc", false);
  h.receive(in);
  h.answer(*h.started[0], "ok", true);
  // The unread body comes back; the handler's slot is free.
  EXPECT_EQ(h.take(), (std::vector<std::string>{"settings ack", "window 0 3", "window 1 3"}));
  // A stream whose handler has answered while its body is still coming counts neither as running
  // nor as open.
  EXPECT_EQ(h.session.runningHandlers(), 0u);
  EXPECT_EQ(h.session.openClientStreams(), 0u);
  std::string rest;
  appendData(rest, 1, "de", false);
  // The last frame ends the stream, so its byte is returned to the connection window only; "de"
  // before it was returned to both.
  appendData(rest, 1, "f", true);
  h.receive(rest);
  EXPECT_EQ(h.take(), (std::vector<std::string>{"window 0 2", "window 1 2", "window 0 1", "headers 1 200",
                                                "data 1 ok end"}));
}

TEST(Session, AnAnswerBeforeTheContinueGoesAtOnce) {
  // The client waits for "100 Continue" before it sends the body: nothing
  // would come to wait for.
  Harness h;
  std::string in = settings();
  appendSettingsAck(in);
  in += h.headers(1, requestFields("POST", "/", {{"expect", "100-continue"}}), false);
  h.receive(in);
  h.answer(*h.started[0], "no", true);
  // The answer is complete, so the reset with NO_ERROR tells the client that its body is not
  // wanted.
  EXPECT_EQ(h.take(),
            (std::vector<std::string>{"settings ack", "headers 1 200", "data 1 no end", "rst 1 NO_ERROR"}));
}

TEST(Session, ADrainingStreamIsResetWhenItsTimeIsUp) {
  Harness h;
  std::string in = settings();
  appendSettingsAck(in);
  in += h.headers(1, requestFields("POST", "/"), false);
  h.receive(in);
  h.answer(*h.started[0], "ok", true);
  (void)h.take();
  ASSERT_TRUE(h.session.deadline().has_value());
  // Checks both sides of the limit: nothing happens 1 ms before the deadline, and the reset comes
  // exactly on it.
  h.now = *h.session.deadline() - std::chrono::milliseconds(1);
  h.session.advance(h.now);
  EXPECT_TRUE(h.take().empty());
  h.now += std::chrono::milliseconds(1);
  h.session.advance(h.now);
  EXPECT_EQ(h.take(), (std::vector<std::string>{"rst 1 NO_ERROR"}));
}

TEST(Session, AGracefulGoAwayThenAnErrorArmsTheForcedClose) {
  https::testing::StderrCapture quiet;
  Harness h;
  std::string in = settings();
  appendSettingsAck(in);
  in += h.headers(1, requestFields("POST", "/"), false);
  appendGoAway(in, 0, ErrorCode::noError, {});
  h.receive(in);
  // Stream 1 still waits for its body, and a graceful GOAWAY sets no time limit on that.
  EXPECT_FALSE(h.session.deadline().has_value());
  // A PING on a stream is a connection error. It stops the reading and sets the deadline that the
  // graceful GOAWAY left unset.
  h.receive(frame(FrameType::ping, 0, 1, "12345678"));
  EXPECT_TRUE(h.session.stoppedReading());
  ASSERT_TRUE(h.session.deadline().has_value());
  EXPECT_FALSE(h.session.forcedCloseDue(*h.session.deadline() - std::chrono::milliseconds(1)));
  EXPECT_TRUE(h.session.forcedCloseDue(*h.session.deadline()));
  // Exact equality holds because `now` has not moved since the receive() that caused the error.
  EXPECT_EQ(*h.session.deadline() - h.now, kForcedCloseDelay);
  (void)quiet.finish();
}

}  // namespace
}  // namespace https::http2
