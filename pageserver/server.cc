/*
 * Answers the root page by running the parsed template straight into the response, through a small
 * adapter that passes write errors back to the template. The template_ pointer must be set before
 * handleRoot is called, because it is used unchecked.
 */
#include "pageserver/server.h"

#include "https/http/default_answers.h"
#include "https/runtime/logger.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"

namespace pageserver {
namespace {

// Passes the template's output straight into the response body.
class ResponseBodyWriter : public tmpl::Writer {
 public:
  explicit ResponseBodyWriter(https::ResponseWriter& w) : w_(w) {}
  support::Status write(std::string_view bytes) override {
    auto written = w_.write(bytes);
    if (!written.ok()) return written.error();
    return {};
  }

 private:
  https::ResponseWriter& w_;
};

}  // namespace

void server::handleRoot(https::ResponseWriter& w, https::Request& r) const {
  // The comparison is exact, so "/?a=1" is answered as not found.
  if (r.rawTarget != "/") {
    https::notFoundAnswer(w, r);
    return;
  }
  w.header().set("Content-Type", "text/html");
  ResponseBodyWriter body(w);
  // Built on the first page request and shared by the later ones.
  static const tmpl::Value greeting = tmpl::Value::string(std::string(kGreetingName));
  auto status = template_->execute(body, greeting);
  if (!status.ok()) https::logLine(status.error().text());
}

}  // namespace pageserver
