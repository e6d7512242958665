// How streams end over a whole connection: trailers after the client's
// GOAWAY still end the body, a stream reset before its handler starts runs
// no handler, a connection error after a graceful GOAWAY still closes the
// connection, and a body shorter than its declared length ends with
// RST_STREAM instead of END_STREAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http2/scripted_client.h"

namespace https::http2 {
namespace {

using testing::Client;
using testing::ofStream;
using testing::requestFields;
using testing::serveScripted;

std::string readAll(Body& body) {
  std::string out;
  char buf[100];
  for (;;) {
    support::Result<size_t> n = body.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

void addEcho(Router& router) {
  router.handle("/echo", [](ResponseWriter& w, Request& r) {
    std::string body = readAll(*r.body);
    (void)w.write(body);
  });
}

std::string goAwayFrame(ErrorCode code) {
  std::string out;
  appendGoAway(out, 0, code, {});
  return out;
}

TEST(StreamLifecycle, TrailersAfterTheClientsGoAwayEndTheBody) {
  Router router;
  addEcho(router);
  std::vector<std::string> events;
  bool hung = false;
  serveScripted(router, [&](Client& c) {
    std::string out = Client::opening();
    out += c.headers(1, requestFields("POST", "/echo", {{"trailer", "x-sum"}}), false);
    appendData(out, 1, "hello", false);
    out += goAwayFrame(ErrorCode::noError);
    out += c.headers(1, {{"x-sum", "5"}}, true);
    c.send(out);
    events = c.untilClosed();
    hung = c.hung();
  });
  EXPECT_FALSE(hung);
  EXPECT_EQ(ofStream(events, 1), (std::vector<std::string>{"headers 1 200", "data 1 hello end"}));
  EXPECT_NE(std::find(events.begin(), events.end(), "goaway NO_ERROR"), events.end());
}

TEST(StreamLifecycle, NewStreamsAfterTheClientsGoAwayAreIgnored) {
  Router router;
  addEcho(router);
  std::vector<std::string> events;
  serveScripted(router, [&](Client& c) {
    std::string out = Client::opening();
    out += c.headers(1, requestFields("POST", "/echo"), false);
    out += goAwayFrame(ErrorCode::noError);
    out += c.headers(3, requestFields("GET", "/echo"), true);
    appendData(out, 1, "a", true);
    c.send(out);
    events = c.untilClosed();
  });
  EXPECT_EQ(ofStream(events, 1), (std::vector<std::string>{"headers 1 200", "data 1 a end"}));
  EXPECT_TRUE(ofStream(events, 3).empty());
}

TEST(StreamLifecycle, StreamsResetBeforeTheirHandlerStartsRunNoHandler) {
  Router router;
  int runs = 0;
  router.handle("/count", [&](ResponseWriter& w, Request&) {
    ++runs;
    (void)w.write("counted");
  });
  std::vector<std::string> events;
  serveScripted(router, [&](Client& c) {
    // One write: every HEADERS and its RST_STREAM reach the server together.
    std::string out = Client::opening();
    for (uint32_t id = 1; id <= 19; id += 2) {
      out += c.headers(id, requestFields("GET", "/count"), true);
      appendRstStream(out, id, ErrorCode::cancel);
    }
    out += c.headers(21, requestFields("GET", "/count"), true);
    c.send(out);
    events = c.until("data 21");
    c.send(goAwayFrame(ErrorCode::noError));
    (void)c.untilClosed();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ofStream(events, 21), (std::vector<std::string>{"headers 21 200", "data 21 counted end"}));
  for (uint32_t id = 1; id <= 19; id += 2) EXPECT_TRUE(ofStream(events, id).empty()) << id;
}

TEST(StreamLifecycle, ConnectionErrorAfterAGracefulGoAwayClosesTheConnection) {
  Router router;
  addEcho(router);
  std::vector<std::string> events;
  bool hung = true;
  const std::string log = serveScripted(router, [&](Client& c) {
    // Stream 1 waits for its body, which never comes; the client keeps its
    // end open and only the server can end the connection.
    std::string out = Client::opening();
    out += c.headers(1, requestFields("POST", "/echo"), false);
    out += goAwayFrame(ErrorCode::noError);
    c.send(out);
    (void)c.until("goaway");
    std::string push;
    appendFrameHeader(push, 4, FrameType::pushPromise, flags::kEndHeaders, 1);
    push.append(4, '\0');
    c.send(push);
    events = c.untilClosed();
    hung = c.hung();
  });
  EXPECT_FALSE(hung);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("goaway"); }),
            0)
      << "a connection sends one GOAWAY";
  EXPECT_NE(
      log.find("http2: server connection error from 192.0.2.7:40000: connection error: PROTOCOL_ERROR\n"),
      std::string::npos)
      << log;
}

// Responses whose body does or does not reach the length they declared.
struct Declared {
  std::string method;
  int status;
  std::string contentLength;
  size_t written;
  std::string ending;  // the last event of the stream: "end" or the RST_STREAM code
};

TEST(StreamLifecycle, ABodyShorterThanDeclaredEndsWithInternalError) {
  const std::vector<Declared> cases = {
      {"GET", 200, "100", 10, "rst INTERNAL_ERROR"},      // all in the buffer at the end
      {"GET", 200, "20000", 9000, "rst INTERNAL_ERROR"},  // streamed past the buffer
      {"GET", 200, "10", 10, "end"},
      {"GET", 200, "9000", 9000, "end"},
      {"GET", 200, "", 10, "end"},   // no declared length
      {"GET", 200, "x", 10, "end"},  // an invalid length is dropped
      {"HEAD", 200, "100", 10, "end"},
      {"GET", 304, "100", 0, "end"},
  };
  Router router;
  router.handle("/declared/", [&](ResponseWriter& w, Request& r) {
    const Declared& d = cases.at(std::stoul(r.url.path.substr(10)));
    if (!d.contentLength.empty()) w.header().set("Content-Length", d.contentLength);
    w.writeHeader(d.status);
    for (size_t i = 0; i < d.written; i += 1000)
      (void)w.write(std::string(std::min<size_t>(1000, d.written - i), 'b'));
  });
  std::vector<std::string> events;
  serveScripted(router, [&](Client& c) {
    std::string out = Client::opening();
    for (size_t i = 0; i < cases.size(); ++i) {
      out += c.headers(static_cast<uint32_t>(2 * i + 1),
                       requestFields(cases[i].method, "/declared/" + std::to_string(i)), true);
    }
    c.send(out);
    size_t ended = 0;
    while (ended < cases.size()) {
      std::string e = c.next();
      if (e.empty()) break;
      events.push_back(e);
      if (e.ends_with(" end") || e.starts_with("rst")) ++ended;
    }
    c.send(goAwayFrame(ErrorCode::noError));
    (void)c.untilClosed();
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> mine = ofStream(events, static_cast<uint32_t>(2 * i + 1));
    ASSERT_FALSE(mine.empty()) << i;
    size_t bytes = 0;
    for (const std::string& e : mine) {
      if (e.starts_with("data")) bytes += std::count(e.begin(), e.end(), 'b');
    }
    const std::string& last = mine.back();
    const std::string ending = last.starts_with("rst") ? "rst " + last.substr(last.rfind(' ') + 1)
                                                       : (last.ends_with(" end") ? "end" : last);
    EXPECT_EQ(ending, cases[i].ending) << i;
    EXPECT_EQ(bytes, cases[i].method == "HEAD" ? 0 : cases[i].written) << i;
  }
}

// A client whose handler is done before it sent all of its body: it sends
// `frames` DATA frames of 16384 bytes, each after the window of the one
// before came back, and returns the events of stream 1 from the last frame on.
std::vector<std::string> uploadAfterTheAnswer(Client& c, size_t frames, bool endWithData) {
  std::string out = Client::opening();
  out += c.headers(1, requestFields("POST", "/early"), false);
  appendData(out, 1, "first", false);
  c.send(out);
  std::vector<std::string> events;
  const std::string piece(16384, 'u');
  for (size_t i = 0; i < frames; ++i) {
    std::string data;
    appendData(data, 1, piece, endWithData && i + 1 == frames);
    c.send(data);
    if (i + 1 == frames) break;
    std::string e = c.next();
    for (; !e.empty() && !e.starts_with("window 1 ") && !e.starts_with("rst 1 "); e = c.next())
      events.push_back(e);
    if (e.empty()) break;
    events.push_back(e);
    if (e.starts_with("rst 1 ")) return ofStream(events, 1);
  }
  if (!endWithData) {
    std::string end;
    appendData(end, 1, {}, true);
    c.send(end);
  }
  c.send(goAwayFrame(ErrorCode::noError));
  std::vector<std::string> rest = c.untilClosed();
  events.insert(events.end(), rest.begin(), rest.end());
  return ofStream(events, 1);
}

TEST(StreamLifecycle, TheBodyAfterACompleteAnswerIsTakenUpToItsBound) {
  Router router;
  router.handle("/early", [](ResponseWriter& w, Request&) { (void)w.write("early"); });
  struct Case {
    size_t frames;
    bool endWithData;
    std::vector<std::string> stream1;
  };
  const std::vector<Case> cases = {
      // The answer waits for the client's END_STREAM.
      {1, true, {"headers 1 200", "data 1 early end"}},
      {20, true, {"headers 1 200", "data 1 early end"}},  // 320 KiB, past both windows
      {20, false, {"headers 1 200", "data 1 early end"}},
      // Past 16 MiB the stream is reset.
      {1100, false, {"rst 1 NO_ERROR"}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> got;
    bool hung = false;
    serveScripted(router, [&](Client& c) {
      got = uploadAfterTheAnswer(c, k.frames, k.endWithData);
      hung = c.hung();
    });
    EXPECT_FALSE(hung) << k.frames;
    EXPECT_EQ(got, k.stream1) << k.frames;
  }
}

TEST(StreamLifecycle, ABodyNobodyTakesStopsAtTheReceiveWindow) {
  // The handler neither reads nor answers: 65535 bytes are taken, one more
  // is beyond the window.
  Router router;
  router.handle("/wait", [](ResponseWriter&, Request& r) {
    while (!r.cancel->cancelled) sleepFor(std::chrono::milliseconds(1));
  });
  std::vector<std::string> events;
  serveScripted(router, [&](Client& c) {
    std::string out = Client::opening();
    out += c.headers(1, requestFields("POST", "/wait"), false);
    for (size_t n : {16384, 16384, 16384, 16383, 1}) appendData(out, 1, std::string(n, 'x'), false);
    c.send(out);
    events = c.until("rst 1");
    c.send(goAwayFrame(ErrorCode::noError));
    (void)c.untilClosed();
  });
  EXPECT_EQ(ofStream(events, 1), (std::vector<std::string>{"rst 1 FLOW_CONTROL_ERROR"}));
}

TEST(StreamLifecycle, DrainingStreamsDoNotCountAsOpenOrRunning) {
  // 250 streams whose handlers are done while their bodies are still coming
  // leave room for 250 more, which are answered at once.
  Router router;
  router.handle("/early", [](ResponseWriter& w, Request&) { (void)w.write("early"); });
  std::vector<std::string> events;
  std::vector<std::string> drained;
  serveScripted(router, [&](Client& c) {
    std::string out = Client::opening();
    for (uint32_t i = 0; i < 250; ++i) {
      out += c.headers(2 * i + 1, requestFields("POST", "/early"), false);
      appendData(out, 2 * i + 1, "x", false);
    }
    c.send(out);
    // Each stream's byte comes back when its stream starts draining.
    for (size_t refunds = 0; refunds < 250;) {
      std::string e = c.next();
      if (e.empty()) break;
      if (e.starts_with("window ") && !e.starts_with("window 0 ")) ++refunds;
    }
    out.clear();
    for (uint32_t i = 250; i < 500; ++i) out += c.headers(2 * i + 1, requestFields("GET", "/early"), true);
    c.send(out);
    for (size_t ended = 0; ended < 250;) {
      std::string e = c.next();
      if (e.empty()) break;
      events.push_back(e);
      if (e.ends_with(" end") || e.starts_with("rst")) ++ended;
    }
    out.clear();
    for (uint32_t i = 0; i < 250; ++i) appendData(out, 2 * i + 1, {}, true);
    c.send(out);
    drained = c.until("data 499 ");
    c.send(goAwayFrame(ErrorCode::noError));
    (void)c.untilClosed();
  });
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("rst"); }),
      0);
  EXPECT_EQ(ofStream(events, 999), (std::vector<std::string>{"headers 999 200", "data 999 early end"}));
  EXPECT_EQ(ofStream(drained, 499), (std::vector<std::string>{"headers 499 200", "data 499 early end"}));
}

}  // namespace
}  // namespace https::http2
