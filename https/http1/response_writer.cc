#include "https/http1/response_writer.h"

#include <ctime>

#include "https/http/http_date.h"
#include "https/runtime/logger.h"
#include "https/http/sniff.h"
#include "https/http/response_rules.h"
#include "https/http/status_text.h"
#include "support/quote.h"

namespace https {
namespace {

// Unread request body the server reads and drops after a handler so that
// the connection can serve another request; more than this closes it.
constexpr int64_t kMaxLeftoverBody = 256 << 10;

// Fields of the handler header that the decision may leave out.
enum Excluded : unsigned {
  kExcludeContentLength = 1,
  kExcludeTransferEncoding = 2,
  kExcludeContentType = 4,
  kExcludeConnection = 8,
};

struct FieldName {
  std::string_view name;
  unsigned bit;
};
constexpr FieldName kExcludable[] = {
    {"Connection", kExcludeConnection},
    {"Content-Length", kExcludeContentLength},
    {"Content-Type", kExcludeContentType},
    {"Transfer-Encoding", kExcludeTransferEncoding},
};

unsigned exclusionBit(std::string_view name) {
  for (const FieldName& f : kExcludable) {
    if (f.name == name) return f.bit;
  }
  return 0;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

Http1ResponseWriter::Http1ResponseWriter(Http1Output& output)
    : BufferedResponse(kBufferSize, {true, true, "http: wrote more than the declared Content-Length"}),
      output_(output) {}

void Http1ResponseWriter::reset(const Http1RequestFacts& request, Http1Body* body) {
  resetResponse();
  request_ = request;
  body_ = body;
  chunking_ = false;
  closeAfterReply_ = false;
  requestTooLarge_ = false;
  sendsBody_ = true;
  finished_ = false;
}

support::Status Http1ResponseWriter::decideHeader(std::string_view p) {
  const Header& h = sentHeader();
  const Header::Map& fields = h.fields();
  const int status = this->status();
  const bool bodyAllowed = bodyAllowedForStatus(status);
  unsigned excluded = 0;

  auto find = [&](std::string_view name) -> const std::vector<std::string>* {
    unsigned bit = exclusionBit(name);
    if (bit != 0 && (excluded & bit) != 0) return nullptr;
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  auto first = [&](std::string_view name) -> std::string_view {
    const std::vector<std::string>* v = find(name);
    return v == nullptr || v->empty() ? std::string_view() : std::string_view(v->front());
  };

  const std::string_view te = first("Transfer-Encoding");
  const bool hasHandlerLength = !first("Content-Length").empty();
  const CommonFields common = decideCommonFields(p, te, request_.isHead);
  const int64_t length = common.length;
  bool lengthKnown = length != -1;

  // Fields added by the server, written after the handler's own.
  std::string_view addedContentLength = common.addedLength;
  std::string_view addedConnection;
  std::string_view addedTransferEncoding;

  // Keep-alive of HTTP/1.0 and the request's wish to close.
  if (request_.wants10KeepAlive) {
    if (hasHandlerLength && first("Connection") == "keep-alive") closeAfterReply_ = false;
  }
  if (request_.wants10KeepAlive && (request_.isHead || lengthKnown || !bodyAllowed)) {
    if (find("Connection") == nullptr) addedConnection = "keep-alive";
  } else if (!request_.atLeast11() || request_.wantsClose) {
    closeAfterReply_ = true;
  }
  if (first("Connection") == "close") closeAfterReply_ = true;

  // A client waiting for "100 Continue" may still send its body later.
  if (request_.expectsContinue && body_ != nullptr && !body_->reachedEnd()) closeAfterReply_ = true;

  // Leftover request body: read and drop a small rest, give up a large one.
  if (body_ != nullptr && body_->declared() && !closeAfterReply_) {
    bool tooBig = false;
    if (body_->closed()) {
      if (!body_->reachedEnd()) closeAfterReply_ = true;
    } else if (body_->unreadKnownSize() >= kMaxLeftoverBody) {
      tooBig = true;
    } else {
      switch (body_->discard(kMaxLeftoverBody + 1)) {
        case Http1Body::Discard::tooMuch: tooBig = true; break;
        case Http1Body::Discard::reachedEnd: body_->close(); break;
        case Http1Body::Discard::failed: closeAfterReply_ = true; break;
      }
    }
    if (tooBig) {
      closeAfterReply_ = true;
      requestTooLarge_ = true;
      excluded |= kExcludeConnection;
      addedConnection = "close";
    }
  }

  // Statuses without a body send no framing fields.
  if (status == 304) {
    excluded |= kExcludeContentType | kExcludeContentLength | kExcludeTransferEncoding;
  } else if (!bodyAllowed) {
    excluded |= kExcludeContentLength | kExcludeTransferEncoding;
  }

  if (common.codingDropsLength) {
    excluded |= kExcludeContentLength;
    addedContentLength = {};
    lengthKnown = false;
  }

  // Framing of the body.
  sendsBody_ = !request_.isHead && bodyAllowed;
  if (!sendsBody_) {
    // No body, no framing.
  } else if (lengthKnown) {
    excluded |= kExcludeTransferEncoding;
  } else if (request_.atLeast11()) {
    if (te == "identity") {
      closeAfterReply_ = true;
    } else {
      chunking_ = true;
      addedTransferEncoding = "chunked";
      if (te == "chunked") excluded |= kExcludeTransferEncoding;
    }
  } else {
    closeAfterReply_ = true;
    excluded |= kExcludeTransferEncoding;
  }
  if (chunking_) excluded |= kExcludeContentLength;

  if (closeAfterReply_ && !hasToken(first("Connection"), "close")) {
    excluded |= kExcludeConnection;
    if (request_.atLeast11()) addedConnection = "close";
  }

  std::string& out = output_.pending();
  appendStatusLine(out, status, request_.atLeast11());
  for (const auto& [name, values] : fields) {
    unsigned bit = exclusionBit(name);
    if (bit != 0 && (excluded & bit) != 0) continue;
    if (!isTokenText(name)) continue;  // a name that cannot be sent safely
    for (const std::string& v : values) {
      out += name;
      out += ": ";
      appendSanitizedValue(out, v);
      out += "\r\n";
    }
  }
  if (common.addDate) appendField(out, "Date", currentHttpDate());
  if (!addedContentLength.empty()) appendField(out, "Content-Length", addedContentLength);
  if (!common.addedType.empty()) appendField(out, "Content-Type", common.addedType);
  if (!addedConnection.empty()) appendField(out, "Connection", addedConnection);
  if (!addedTransferEncoding.empty()) appendField(out, "Transfer-Encoding", addedTransferEncoding);
  out += "\r\n";
  return output_.flushIfFull();
}

support::Status Http1ResponseWriter::sendPart(std::string_view part) {
  if (!sendsBody_) return output_.status();
  if (!chunking_) return output_.append(part);
  static constexpr char kHex[] = "0123456789abcdef";
  char size[20];
  size_t pos = sizeof size;
  size[--pos] = '\n';
  size[--pos] = '\r';
  size_t n = part.size();
  do {
    size[--pos] = kHex[n & 15];
    n >>= 4;
  } while (n != 0);
  output_.pending().append(size + pos, sizeof size - pos);
  if (support::Status s = output_.append(part); !s) return s;
  output_.pending().append("\r\n");
  return output_.flushIfFull();
}

void Http1ResponseWriter::finish() {
  if (finished_) return;
  finished_ = true;
  support::Status s = finishBody();
  if (s && chunking_) output_.pending().append("0\r\n\r\n");
  (void)output_.flush();
}

bool Http1ResponseWriter::shouldReuseConnection() const {
  if (closeAfterReply_) return false;
  if (!request_.isHead && declaredLength() != -1 && bodyAllowedForStatus(status()) &&
      declaredLength() != bytesWritten()) {
    return false;
  }
  if (output_.failed()) return false;
  if (body_ != nullptr && body_->closed() && !body_->reachedEnd()) return false;
  return true;
}

bool Http1ResponseWriter::abandonedRequestBody() const {
  return requestTooLarge_ || (body_ != nullptr && body_->closed() && !body_->reachedEnd());
}

}  // namespace https
