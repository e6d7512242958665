#include "pageserver/server.h"

#include <algorithm>

#include "https/http/default_answers.h"
#include "https/runtime/logger.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"

namespace pageserver {
namespace {

// Passes the template's output straight into the response body. Between
// two writes that the response must handle itself (the first, which sets
// the status, and any that would pass its buffer on), the output is
// gathered here, up to the room the response's buffer has left, and handed
// over in one piece.
class ResponseBodyWriter : public tmpl::Writer {
 public:
  explicit ResponseBodyWriter(https::ResponseWriter& w) : w_(w) {}
  ~ResponseBodyWriter() override { handOver(); }

  support::Status write(std::string_view bytes) override {
    handOver();
    auto written = w_.write(bytes);
    if (!written.ok()) return written.error();
    const size_t room = std::min(w_.bodyRoom(), sizeof gathered_);
    if (room > 0) offerRoom(gathered_, gathered_ + room);
    return {};
  }

  // Hands what was gathered to the response; before the handler returns.
  void handOver() {
    if (roomOffered()) w_.keepBody(std::string_view(gathered_, withdrawRoom()));
  }

 private:
  https::ResponseWriter& w_;
  char gathered_[4096];
};

}  // namespace

void server::handleRoot(https::ResponseWriter& w, https::Request& r) const {
  if (r.rawTarget != "/") {
    https::notFoundAnswer(w, r);
    return;
  }
  w.header().set("Content-Type", "text/html");
  ResponseBodyWriter body(w);
  static const tmpl::Value greeting = tmpl::Value::string(std::string(kGreetingName));
  auto status = template_->execute(body, greeting);
  body.handOver();
  if (!status.ok()) https::logLine(status.error().text());
}

}  // namespace pageserver
