#include "https/http1/connection.h"

#include <chrono>

#include "https/http/handler_call.h"
#include "https/http/header_recycling.h"
#include "https/http1/body.h"
#include "https/http1/input.h"
#include "https/http1/output.h"
#include "https/http1/request_head.h"
#include "https/http1/response_writer.h"
#include "https/runtime/runtime.h"

namespace https::http1 {
namespace {

// The longest request head accepted (1 MiB), plus the slack of one buffer.
constexpr size_t kHeadReadLimit = (1 << 20) + 4096;

// Pause after the closing alert so that the client reads the answer before
// the connection is reset.
constexpr std::chrono::milliseconds kGracefulCloseDelay(500);

// Unread request body the server reads and drops after a handler so that
// the connection can serve another request; more than this closes it.
constexpr int64_t kMaxLeftoverBody = 256 << 10;

// Opens with CR LF because writeRaw appends it right after the status text. No length is given, so
// the client takes the end of the connection as the end of the body.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// `ended` stands for a clean end of the stream and for a read failure; neither is answered.
enum class HeadRead { ready, ended, tooLarge, malformed };

class Connection final : public BodyObserver, public UnreadRequestBody {
 public:
  Connection(Stream& stream, const ConnectionInfo& info, Router& router)
      : stream_(stream),
        info_(info),
        router_(router),
        input_(stream),
        output_(stream),
        body_(input_),
        writer_(output_) {
    request_.remoteAddr = info.remoteAddr;
    request_.tls = &info.tls;
    request_.cancel = &cancel_;
    request_.body = &body_;
  }

  ~Connection() override { recycleFields(request_.header); }

  // Serves requests until the connection is finished (returns false) or,
  // when `mayPark`, until it waits for its client with the stream parked
  // (returns true): resumeParked() then goes on on a new task.
  bool serve(bool mayPark);

  // Serving that holds no task while the connection is idle; the connection
  // deletes itself and calls `finished` once it is finished.
  void serveParking(std::function<void()> finished);

 private:
  void beforeFirstRead() override;
  void reachedEnd() override;
  Outcome settleUnreadBody() override;
  // Whether the request body was given up (too large or closed before its
  // end): the client may still be sending, so the close is graceful.
  bool gaveUpRequestBody() const { return bodyTooLarge_ || bodyClosedEarly(); }
  bool bodyClosedEarly() const { return body_.closed() && !body_.reachedEnd(); }
  static void onHangUp(void* self) { static_cast<Connection*>(self)->cancel_.cancelled = true; }
  static void resumeParked(void* self);

  void skipStrayLineEnds();
  HeadRead readHead(size_t& headLength);
  void writeRaw(std::string_view statusAndReason);
  void closeGracefully();
  void endConnection();

  Stream& stream_;
  const ConnectionInfo& info_;
  Router& router_;
  Input input_;
  Output output_;
  RequestBody body_;
  ResponseWriter1 writer_;
  Request request_;
  CancelSignal cancel_;
  RequestHeadFacts facts_;
  bool lastWasPost_ = false;
  bool expectsContinue_ = false;
  bool bodyTooLarge_ = false;
  bool writeClosed_ = false;
  // While serving by serveParking(): the connection's task group, held
  // while no task of it runs, and what to call once it is finished.
  TaskGroupHold group_;
  std::function<void()> finished_;
};

void Connection::skipStrayLineEnds() {
  // Old clients may send CR LF after a POST body; look at up to 4 bytes.
  while (input_.buffered().size() < 4) {
    support::Result<size_t> n = input_.fill(kHeadReadLimit);
    if (!n || *n == 0) break;
  }
  std::string_view data = input_.buffered().substr(0, 4);
  size_t skip = 0;
  while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
  input_.consume(skip);
}

HeadRead Connection::readHead(size_t& headLength) {
  size_t scanned = 0;  // bytes already searched for the end of the head
  bool lineChecked = false;
  for (;;) {
    std::string_view data = input_.buffered();
    size_t firstLf = data.find('\n');
    if (firstLf != std::string_view::npos) {
      if (!lineChecked) {
        std::string_view line = data.substr(0, firstLf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!plausibleRequestLine(line)) {
          headLength = firstLf + 1;
          return HeadRead::malformed;
        }
        lineChecked = true;
        if (scanned < firstLf) scanned = firstLf;
      }
      // The head ends with an empty line: LF, an optional CR, LF.
      for (size_t i = scanned; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        size_t next = i + 1;
        if (next < data.size() && data[next] == '\r') ++next;
        if (next < data.size() && data[next] == '\n') {
          headLength = next + 1;
          return headLength > kHeadReadLimit ? HeadRead::tooLarge : HeadRead::ready;
        }
        if (next >= data.size()) break;  // wait for the bytes after this line end
      }
      scanned = data.size() >= 2 ? data.size() - 2 : 0;
      if (scanned < firstLf) scanned = firstLf;
    }
    if (data.size() >= kHeadReadLimit) return HeadRead::tooLarge;
    support::Result<size_t> n = input_.fill(kHeadReadLimit);
    if (!n || *n == 0) return HeadRead::ended;
  }
}

void Connection::writeRaw(std::string_view statusAndReason) {
  std::string& out = output_.pending();
  out += "HTTP/1.1 ";
  out += statusAndReason;
  out += kErrorHeaders;
  out += statusAndReason;
  (void)output_.flush();
}

void Connection::closeGracefully() {
  (void)output_.flush();
  stream_.closeWrite();
  writeClosed_ = true;
  sleepFor(kGracefulCloseDelay);
  endConnection();
}

void Connection::endConnection() {
  // A background read still waiting for the client ends with the stream;
  // the closing alert goes first so that the client sees a clean end.
  if (input_.watching() && !writeClosed_) stream_.closeWrite();
  input_.stopWatch();
}

void Connection::beforeFirstRead() {
  if (!expectsContinue_ || writer_.headerDecided() || output_.failed()) return;
  output_.pending().append("HTTP/1.1 100 Continue\r\n\r\n");
  (void)output_.flush();
}

void Connection::reachedEnd() { input_.startWatch(&Connection::onHangUp, this); }

Connection::Outcome Connection::settleUnreadBody() {
  // A client waiting for "100 Continue" may still send its body later.
  if (expectsContinue_ && !body_.reachedEnd()) return Outcome::closesConnection;
  if (!body_.declared()) return Outcome::keepsConnection;
  if (body_.closed()) return body_.reachedEnd() ? Outcome::keepsConnection : Outcome::closesConnection;
  if (body_.unreadKnownSize() >= kMaxLeftoverBody) {
    bodyTooLarge_ = true;
    return Outcome::tooLarge;
  }
  switch (body_.discard(kMaxLeftoverBody + 1)) {
    case RequestBody::Discard::tooMuch: bodyTooLarge_ = true; return Outcome::tooLarge;
    case RequestBody::Discard::reachedEnd: body_.close(); return Outcome::keepsConnection;
    case RequestBody::Discard::failed: return Outcome::closesConnection;
  }
  return Outcome::closesConnection;
}

void Connection::serveParking(std::function<void()> finished) {
  finished_ = std::move(finished);
  if (serve(true)) {
    group_ = holdTaskGroup();
    return;  // this task ends; the connection waits without one
  }
  std::function<void()> done = std::move(finished_);
  delete this;
  done();
}

void Connection::resumeParked(void* self) {
  auto* c = static_cast<Connection*>(self);
  spawnIn(std::move(c->group_), [c] { c->serveParking(std::move(c->finished_)); });
}

bool Connection::serve(bool mayPark) {
  for (;;) {
    // Idle: nothing of the next request has arrived yet.
    if (mayPark && input_.parkUntilInput(&Connection::resumeParked, this)) return true;
    if (lastWasPost_) skipStrayLineEnds();

    size_t headLength = 0;
    switch (readHead(headLength)) {
      case HeadRead::ended: endConnection(); return false;
      case HeadRead::tooLarge: writeRaw("431 Request Header Fields Too Large"); closeGracefully(); return false;
      case HeadRead::malformed: writeRaw("400 Bad Request"); endConnection(); return false;
      case HeadRead::ready: break;
    }

    HeadVerdict verdict = parseRequestHead(input_.buffered().substr(0, headLength), request_, facts_);
    input_.consume(headLength);
    if (!verdict.ok) {
      if (verdict.reason.empty()) {
        writeRaw("400 Bad Request");
      } else {
        std::string reason = "400 Bad Request: ";
        reason += verdict.reason;
        writeRaw(reason);
      }
      endConnection();
      return false;
    }

    lastWasPost_ = request_.method == "POST";
    cancel_.cancelled = false;
    expectsContinue_ = facts_.expectsContinue && request_.protoAtLeast(1, 1) && facts_.contentLength != 0;
    bodyTooLarge_ = false;
    body_.reset(facts_.contentLength, facts_.chunked, this);

    RequestFacts facts;
    facts.isHead = request_.method == "HEAD";
    facts.protoMajor = request_.protoMajor;
    facts.protoMinor = request_.protoMinor;
    facts.wantsClose = facts_.wantsClose || facts_.untrustedFraming;
    facts.wants10KeepAlive = request_.protoMajor == 1 && request_.protoMinor == 0 && facts_.wantsKeepAlive &&
                             !facts_.untrustedFraming;
    writer_.reset(facts, this);

    if (facts_.unsupportedExpect) {
      setRawField(writer_.header(), "Connection", "close");
      writer_.writeHeader(417);
      writer_.finish();
      endConnection();
      return false;
    }

    // Watch for a hang-up while the handler runs, once the body is read.
    if (!body_.declared()) input_.startWatch(&Connection::onHangUp, this);

    if (!callHandler(router_, writer_, request_, "http")) {
      cancel_.cancelled = true;
      output_.discardPending();
      stream_.close();
      input_.stopWatch();
      return false;
    }
    cancel_.cancelled = true;
    writer_.finish();

    if (!writer_.shouldReuseConnection() || bodyClosedEarly()) {
      if (gaveUpRequestBody() || body_.framingRefused()) {
        closeGracefully();
      } else {
        endConnection();
      }
      return false;
    }
    // Idle until the next request: the buffers and the request's header
    // nodes wait in the worker's pools.
    recycleFields(request_.header);
    input_.releaseIfEmpty();
    output_.releaseIfEmpty();
  }
}

}  // namespace

void serveHttp1(Stream& stream, const ConnectionInfo& info, Router& router) {
  Connection connection(stream, info, router);
  (void)connection.serve(false);
}

void serveHttp1Parking(Stream& stream, const ConnectionInfo& info, Router& router,
                       std::function<void()> finished) {
  (new Connection(stream, info, router))->serveParking(std::move(finished));
}

}  // namespace https::http1
