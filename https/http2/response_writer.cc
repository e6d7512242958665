#include "https/http2/response_writer.h"

#include <ctime>
#include <string>
#include <vector>

#include "https/http/http_date.h"
#include "https/http/response_rules.h"
#include "https/http/sniff.h"
#include "https/http2/header_block.h"
#include "https/http2/stream_port.h"

namespace https::http2 {
namespace {

// A "Content-Length" value as HTTP/2 sends it: decimal digits only, within
// a signed 64-bit count.
bool isDecimalLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return parseDeclaredLength(v).has_value();
}

// Fields that only mean something to one HTTP/1.x connection; HTTP/2 forbids them.
bool isConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "upgrade";
}

std::string_view currentDate() {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[kHttpDateLength];
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    formatHttpDate(now, cached);
    cachedSecond = now;
  }
  return std::string_view(cached, kHttpDateLength);
}

}  // namespace

ResponseWriter2::ResponseWriter2(StreamPort& port, StreamRecord& stream, bool isHead)
    : BufferedResponse(kBufferSize, {false, "http2: handler wrote more than declared Content-Length"}),
      port_(port),
      stream_(stream),
      isHead_(isHead) {}

void ResponseWriter2::onStatusSet() {
  const std::string* length = handlerHeader().get("Content-Length");
  if (length != nullptr && isDecimalLength(*length)) setDeclaredLength(*parseDeclaredLength(*length));
}

support::Status ResponseWriter2::decideHeader(std::string_view p) {
  const Header::Map& fields = sentHeader().fields();
  const int code = status();
  const bool bodyAllowed = bodyAllowedForStatus(code);

  char statusDigits[kMaxDecimalLength];
  char lengthDigits[kMaxDecimalLength];
  std::string_view contentLength;
  auto lengthField = fields.find(std::string_view("Content-Length"));
  if (lengthField != fields.end() && !lengthField->second.empty() && isDecimalLength(lengthField->second.front())) {
    contentLength = lengthField->second.front();
  }
  if (contentLength.empty() && handlerDone() && bodyAllowed && (!p.empty() || !isHead_)) {
    contentLength = formatDecimal(p.size(), lengthDigits);
  }
  std::string_view contentType;
  if (bodyAllowed && fields.find(std::string_view("Content-Type")) == fields.end()) {
    contentType = p.empty() ? std::string_view("text/plain; charset=utf-8") : detectContentType(p);
  }
  const bool addDate = fields.find(std::string_view("Date")) == fields.end();

  // Names in lower case, all in one buffer, sized first so that views stay valid.
  size_t namesSize = 0;
  for (const auto& [name, values] : fields) namesSize += name.size();
  std::string& names = names_;
  names.clear();
  names.reserve(namesSize);
  std::vector<HeaderField>& block = block_;
  block.clear();
  block.push_back({":status", formatDecimal(static_cast<uint64_t>(code < 0 ? 0 : code), statusDigits)});
  for (const auto& [name, values] : fields) {
    size_t start = names.size();
    for (char c : name) names += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string_view lower(names.data() + start, name.size());
    if (!isValidFieldName(lower) || lower == "content-length" || isConnectionSpecific(lower)) continue;
    const bool isTransferEncoding = lower == "transfer-encoding";
    for (const std::string& v : values) {
      if (!isValidFieldValue(v)) continue;
      if (isTransferEncoding && v != "trailers") continue;
      block.push_back({lower, v});
    }
  }
  if (!contentType.empty()) block.push_back({"content-type", contentType});
  if (!contentLength.empty()) block.push_back({"content-length", contentLength});
  if (addDate) block.push_back({"date", currentDate()});

  const bool endStream = (handlerDone() && p.empty()) || isHead_;
  support::Status s = port_.writeHeaders(stream_, block.data(), block.size(), endStream);
  if (s && endStream) streamEnded_ = true;
  return s;
}

support::Status ResponseWriter2::sendPart(std::string_view part) {
  if (isHead_ || streamEnded_) return {};
  const bool last = handlerDone();
  support::Status s = port_.writeData(stream_, part, last);
  if (s && last) streamEnded_ = true;
  return s;
}

void ResponseWriter2::finish() {
  support::Status s = finishBody();
  if (s && !streamEnded_) {
    if (port_.writeData(stream_, {}, true)) streamEnded_ = true;
  }
}

}  // namespace https::http2
