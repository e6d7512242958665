// Drives a whole HTTP/2 session with arbitrary client bytes and handler
// events in any order, and checks after every step what must hold whatever
// the client sends: no frame on a stream the server has ended, no DATA
// beyond a send window or the frame size, nothing after a GOAWAY with an
// error code, every PING answered until a connection error, at most
// 250 handlers running, bounded records and bodies, and stream states that
// only move along their lifecycle.
//
// The input is a list of steps; the first byte of each picks what happens:
//   0, 1  the client sends the next 1-256 bytes (after its preface)
//   2     a running handler writes its header block (with a body and END_STREAM or not)
//   3     a handler whose header went writes body bytes (END_STREAM or not)
//   4     a handler reads body bytes
//   5     a handler finishes (panicked or not)
//   6     time passes (0-255 ms) and the session advances
//   7     the writer takes the output (and is busy or not with it)
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuzz_check.h"
#include "https/http2/frame.h"
#include "https/http2/session.h"

namespace {

using namespace https;
using namespace https::http2;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::string_view bytes(size_t n) {
    n = std::min(n, size - std::min(pos, size));
    std::string_view v(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    return v;
  }
};

struct Handler {
  StreamRecord* stream;
  std::vector<HeaderField> fields;
  std::string body;
  bool headerWritten = false;
  bool ended = false;
};

// Reads the frames of one direction as they are appended.
class FrameScanner {
 public:
  template <typename OnFrame>
  size_t scan(std::string_view bytes, OnFrame onFrame) {
    size_t used = 0;
    while (bytes.size() - used >= kFrameHeaderSize) {
      FrameHeader h = parseFrameHeader(bytes.data() + used);
      if (bytes.size() - used < kFrameHeaderSize + h.length) break;
      onFrame(h, bytes.substr(used + kFrameHeaderSize, h.length));
      used += kFrameHeaderSize + h.length;
    }
    return used;
  }
};

class Driver final : public SessionOwner, public StreamPort {
 public:
  Driver() : session_(*this, *this, info()) { session_.start(); }
  ~Driver() override {
    session_.close();
    for (auto& [r, h] : handlers_) session_.handlerFinished(*r, false);
    handlers_.clear();
    session_.advance(now_);
  }

  void run(Input& in) {
    checkOutput();
    outputTaken();
    while (!in.done()) {
      step(in);
      check();
    }
  }

  // SessionOwner.
  void startHandler(StreamRecord& r) override {
    Handler& h = handlers_[&r];
    h.stream = &r;
    order_.push_back(&r);
  }
  void wakeWriter(StreamRecord& r) override {
    FUZZ_CHECK(r.write.done);
    r.write.kind = PendingWrite::Kind::none;
  }

  // StreamPort: only the body's reads come here (the test plays the writer).
  support::Status writeHeaders(StreamRecord&, const HeaderField*, size_t, std::string_view, bool) override {
    return support::Error("unused");
  }
  support::Status writeData(StreamRecord&, std::string_view, bool) override {
    return support::Error("unused");
  }
  void bodyConsumed(StreamRecord& r, size_t n) override { session_.bodyConsumed(r, n); }
  void continueBeforeBody(StreamRecord& r) override { session_.continueBeforeBody(r); }

 private:
  static const ConnectionInfo& info() {
    static ConnectionInfo i = [] {
      ConnectionInfo c;
      c.remoteAddr = "192.0.2.1:1";
      c.tls.version = 0x0303;
      c.tls.cipherSuite = 0xC02F;
      return c;
    }();
    return i;
  }

  Handler* pick(Input& in) {
    // Handlers in the order they started, some of them finished.
    std::vector<StreamRecord*> live;
    for (StreamRecord* r : order_) {
      if (handlers_.count(r)) live.push_back(r);
    }
    order_ = live;
    if (live.empty()) return nullptr;
    return &handlers_[live[in.byte() % live.size()]];
  }

  void step(Input& in) {
    const uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1: {
        if (session_.stoppedReading()) break;  // the shell reads no more
        input_ += in.bytes(static_cast<size_t>(in.byte()) + 1);
        const size_t used = session_.receive(input_, now_);
        countPings(std::string_view(input_).substr(0, used));
        input_.erase(0, used);
        break;
      }
      case 2: {
        Handler* h = pick(in);
        if (h == nullptr || h->headerWritten || h->ended || pending(*h)) break;
        const uint8_t how = in.byte();
        h->fields = {{":status", (how & 2) ? "200" : "404"}, {"content-type", "text/plain"}};
        h->body = std::string(in.bytes(in.byte()));
        h->headerWritten = true;
        h->ended = how & 1;
        PendingWrite& w = h->stream->write;
        w = PendingWrite();
        w.kind = PendingWrite::Kind::headers;
        w.fields = h->fields.data();
        w.count = h->fields.size();
        w.data = h->body;
        w.endStream = h->ended;
        sendingCall([&] { session_.submitWrite(*h->stream, now_); });
        break;
      }
      case 3: {
        Handler* h = pick(in);
        if (h == nullptr || !h->headerWritten || h->ended || pending(*h)) break;
        const uint8_t how = in.byte();
        const size_t n = static_cast<size_t>(in.byte()) * ((how & 2) ? 512 : 1);
        h->body.assign(n, 'b');
        h->ended = how & 1;
        PendingWrite& w = h->stream->write;
        w = PendingWrite();
        w.kind = PendingWrite::Kind::data;
        w.data = h->body;
        w.endStream = h->ended;
        sendingCall([&] { session_.submitWrite(*h->stream, now_); });
        break;
      }
      case 4: {
        Handler* h = pick(in);
        if (h == nullptr) break;
        const size_t n = std::min<size_t>(static_cast<size_t>(in.byte()) * 300 + 1, h->stream->body.unread());
        if (n == 0) break;  // a read would wait
        std::string buf(n, '\0');
        (void)h->stream->body.read(buf.data(), n);
        break;
      }
      case 5: {
        Handler* h = pick(in);
        if (h == nullptr || pending(*h)) break;
        StreamRecord* r = h->stream;
        const bool failed = in.byte() & 1;
        handlers_.erase(r);
        session_.handlerFinished(*r, failed);
        states_.erase(r);
        break;
      }
      case 6: {
        now_ += std::chrono::milliseconds(in.byte());
        sendingCall([&] { session_.advance(now_); });
        break;
      }
      case 7:
        checkOutput();
        outputTaken();
        session_.setWriterBusy(in.byte() & 1);
        break;
    }
    checkOutput();
  }

  bool pending(const Handler& h) const {
    return h.stream->write.kind != PendingWrite::Kind::none && !h.stream->write.done;
  }

  void outputTaken() {
    session_.outputTaken();
    checked_ = 0;
  }

  void countPings(std::string_view consumed) {
    scanner_.scan(consumed, [&](const FrameHeader& h, std::string_view payload) {
      if (h.type == static_cast<uint8_t>(FrameType::ping) && h.streamId == 0 && payload.size() == 8 &&
          !h.has(flags::kAck)) {
        ++pingsSent_;
      }
    });
  }

  // A call that may send body bytes (advance() and a handler's write): the
  // DATA it appends must fit the windows as they were before it.
  template <class Call>
  void sendingCall(Call call) {
    snapshotWindows();
    sending_ = true;
    call();
    checkOutput();
    sending_ = false;
  }

  void snapshotWindows() {
    windowsBefore_.clear();
    for (auto& [r, h] : handlers_) {
      if (r->inTable) windowsBefore_[r->id] = r->sendWindow;
    }
    connWindowBefore_ = session_.connectionSendWindow();
    dataThisCall_.clear();
    connDataThisCall_ = 0;
  }

  // Checks the frames appended since the last check.
  void checkOutput() {
    std::string& out = session_.output();
    FUZZ_CHECK(out.size() >= checked_);
    checked_ +=
        scanner_.scan(std::string_view(out).substr(checked_), [&](const FrameHeader& h, std::string_view p) {
          FUZZ_CHECK(!sawErrorGoAway_);  // nothing after a GOAWAY with an error code
          const auto type = static_cast<FrameType>(h.type);
          if (type == FrameType::goAway) {
            FUZZ_CHECK(!sawGoAway_);
            sawGoAway_ = true;
            if (p.size() >= 8 && (p[4] | p[5] | p[6] | p[7]) != 0) sawErrorGoAway_ = true;
          }
          if (type == FrameType::ping) {
            FUZZ_CHECK(h.has(flags::kAck));
            ++pingsAnswered_;
          }
          if (type == FrameType::headers || type == FrameType::continuation || type == FrameType::data) {
            FUZZ_CHECK(h.streamId % 2 == 1);
            FUZZ_CHECK(!ended_.count(h.streamId));
          }
          if (type == FrameType::headers || type == FrameType::continuation)
            FUZZ_CHECK(h.length <= kDefaultMaxFrameSize);
          if (type == FrameType::data) {
            FUZZ_CHECK(h.length <= kMaxDataChunk && h.length <= session_.peerMaxFrameSize());
            if (!sending_) {
              FUZZ_CHECK(h.length == 0);
            } else {
              dataThisCall_[h.streamId] += h.length;
              connDataThisCall_ += h.length;
              FUZZ_CHECK(connDataThisCall_ <= std::max<int64_t>(connWindowBefore_, 0));
              auto before = windowsBefore_.find(h.streamId);
              if (before != windowsBefore_.end()) {
                FUZZ_CHECK(dataThisCall_[h.streamId] <= std::max<int64_t>(before->second, 0));
              }
            }
            if (h.has(flags::kEndStream)) ended_.insert(h.streamId);
          }
          if (type == FrameType::headers && h.has(flags::kEndStream)) ended_.insert(h.streamId);
          if (type == FrameType::rstStream) ended_.insert(h.streamId);
        });
  }

  void check() {
    FUZZ_CHECK(session_.runningHandlers() <= kMaxConcurrentStreams);
    FUZZ_CHECK(handlers_.size() <= 2 * kMaxConcurrentStreams);  // running ones and those whose answer waits
    FUZZ_CHECK(session_.openClientStreams() <= kMaxConcurrentStreams);
    FUZZ_CHECK(session_.streamRecordsHeld() <=
               2 * kMaxConcurrentStreams + kMaxWaitingHandlers + 1 + handlers_.size());
    FUZZ_CHECK(session_.connectionSendWindow() >= 0);
    FUZZ_CHECK(input_.size() <= kFrameHeaderSize + kMaxReadFrameSize);
    for (auto& [r, h] : handlers_) {
      FUZZ_CHECK(r->body.unread() <= static_cast<size_t>(kInitialWindow));
      auto seen = states_.find(r);
      if (seen != states_.end()) FUZZ_CHECK(seen->second == r->state || canMove(seen->second, r->state));
      states_[r] = r->state;
    }
    // A connection error stops reading (the frame at fault may be a PING);
    // going away with an error code, PINGs are not answered.
    const bool erred = session_.goingAway() && session_.goAwayCode() != ErrorCode::noError;
    if (!erred && !session_.failed() && !session_.stoppedReading()) FUZZ_CHECK(pingsAnswered_ == pingsSent_);
  }

  Session session_;
  std::chrono::steady_clock::time_point now_{};
  std::string input_;
  std::unordered_map<StreamRecord*, Handler> handlers_;
  std::vector<StreamRecord*> order_;
  std::unordered_map<StreamRecord*, StreamState> states_;
  FrameScanner scanner_;
  size_t checked_ = 0;
  bool sawGoAway_ = false;
  bool sawErrorGoAway_ = false;
  size_t pingsSent_ = 0;
  size_t pingsAnswered_ = 0;
  std::unordered_set<uint32_t> ended_;
  bool sending_ = false;
  std::unordered_map<uint32_t, int64_t> windowsBefore_;
  std::unordered_map<uint32_t, int64_t> dataThisCall_;
  int64_t connWindowBefore_ = 0;
  int64_t connDataThisCall_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Driver driver;
  driver.run(in);
  return 0;
}
