#include "https/http1/response_writer.h"

#include "https/http/http_date.h"
#include "https/http/prepared_fields.h"
#include "https/http/response_rules.h"
#include "https/http/status_text.h"
#include "https/runtime/logger.h"
#include "support/quote.h"

namespace https::http1 {
namespace {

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

// The match is exact and case-sensitive; a result of 0 means that the field can't be left out
// through the mask.
unsigned exclusionBit(std::string_view name) {
  for (const FieldName& f : kExcludable) {
    if (f.name == name) return f.bit;
  }
  return 0;
}

// Writes the value unchanged, so it serves only the fields the server adds; handler values go
// through appendSanitizedValue() in decideHeader().
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

struct ResponseWriter1::Decision {
  explicit Decision(const Header& sent) : fields(sent.fields()), prepared(sent.prepared()) {}

  const Header::Map& fields;
  const PreparedFields* prepared;  // when the fields are a prepared set
  unsigned excluded = 0;
  std::string_view transferCoding;  // the handler's first "Transfer-Encoding"
  bool hasHandlerLength = false;    // the handler set a non-empty "Content-Length"
  bool lengthKnown = false;
  bool codingDropsLength = false;  // a transfer coding came with a length: the length goes
  std::string_view addedLength;
  std::string_view addedConnection;
  std::string_view addedTransferEncoding;

  // The handler's field `name` unless the decision leaves it out.
  const std::vector<std::string>* find(std::string_view name) const {
    unsigned bit = exclusionBit(name);
    if (bit != 0 && (excluded & bit) != 0) return nullptr;
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
  std::string_view first(std::string_view name) const {
    const std::vector<std::string>* v = find(name);
    return v == nullptr || v->empty() ? std::string_view() : std::string_view(v->front());
  }
  // Whether the fields are a prepared set whose ready lines are what the
  // field-by-field writing would give: it sends them as they stand, and the
  // decision leaves none of them out.
  bool sendsPreparedLines() const {
    if (prepared == nullptr || !prepared->sendsAsIs()) return false;
    for (const FieldName& f : kExcludable) {
      if ((excluded & f.bit) != 0 && fields.find(f.name) != fields.end()) return false;
    }
    return true;
  }
};

ResponseWriter1::ResponseWriter1(Output& output)
    : BufferedResponse(kBufferSize, "http: wrote more than the declared Content-Length"), output_(output) {}

void ResponseWriter1::reset(const RequestFacts& request, UnreadRequestBody* unreadBody) {
  resetResponse();
  request_ = request;
  unreadBody_ = unreadBody;
  chunking_ = false;
  closeAfterReply_ = false;
  sendsBody_ = true;
  finished_ = false;
}

support::Status ResponseWriter1::decideHeader(std::string_view p) {
  Decision d(sentHeader());
  d.transferCoding = d.first("Transfer-Encoding");
  d.hasHandlerLength = !d.first("Content-Length").empty();
  const CommonFields common = decideFields(p, d);
  const bool bodyAllowed = bodyAllowedForStatus(status());

  decideKeepAlive(d, bodyAllowed);
  settleRequestBody(d);

  // Statuses without a body send no framing fields.
  if (status() == 304) {
    d.excluded |= kExcludeContentType | kExcludeContentLength | kExcludeTransferEncoding;
  } else if (!bodyAllowed) {
    d.excluded |= kExcludeContentLength | kExcludeTransferEncoding;
  }
  // Only now: the keep-alive rules above count the declared length as known.
  if (d.codingDropsLength) {
    d.excluded |= kExcludeContentLength;
    d.lengthKnown = false;
  }
  decideFraming(d, bodyAllowed);
  decideConnectionField(d);
  writeHeaderBlock(d, common);
  return output_.flushIfFull();
}

BufferedResponse::CommonFields ResponseWriter1::decideFields(std::string_view p, Decision& d) {
  const std::string_view te = d.transferCoding;
  if (te.empty()) {
    CommonFields common = decideCommonFields(p, request_.isHead);
    d.lengthKnown = common.length != -1;
    d.addedLength = common.addedLength;
    return common;
  }
  CommonFields common = decideFieldsWithoutBody();
  d.lengthKnown = common.length != -1;
  if (d.lengthKnown && te != "identity") {
    // The coding frames the body; the declared length is to be dropped.
    std::string line = "http: response carries Transfer-Encoding ";
    support::appendQuoted(line, te);
    line += " together with a Content-Length of ";
    char digits[kMaxDecimalLength];
    line += formatDecimal(static_cast<uint64_t>(common.length), digits);
    line += "; the length is dropped";
    logLine(line);
    d.codingDropsLength = true;
  }
  return common;
}

void ResponseWriter1::ignoredSecondStatus(int kept, int ignored) {
  std::string line = "http: response status set more than once; keeping ";
  char digits[kMaxDecimalLength];
  line += formatDecimal(static_cast<uint64_t>(kept < 0 ? 0 : kept), digits);
  line += ", ignoring ";
  line += ignored < 0 ? std::string_view("a negative code")
                      : formatDecimal(static_cast<uint64_t>(ignored), digits);
  logLine(line);
}

void ResponseWriter1::droppedInvalidLength(std::string_view value) {
  std::string line = "http: invalid Content-Length of ";
  support::appendQuoted(line, value);
  logLine(line);
}

void ResponseWriter1::decideKeepAlive(Decision& d, bool bodyAllowed) {
  // An HTTP/1.0 client asked to keep the connection; any other request
  // before 1.1, or one that asked to close, closes it.
  if (request_.wants10KeepAlive) {
    if (d.hasHandlerLength && d.first("Connection") == "keep-alive") closeAfterReply_ = false;
  }
  if (request_.wants10KeepAlive && (request_.isHead || d.lengthKnown || !bodyAllowed)) {
    if (d.find("Connection") == nullptr) d.addedConnection = "keep-alive";
  } else if (!request_.atLeast11() || request_.wantsClose) {
    closeAfterReply_ = true;
  }
  if (d.first("Connection") == "close") closeAfterReply_ = true;
}

void ResponseWriter1::settleRequestBody(Decision& d) {
  // Only a connection that would stay open cares what is left of the body.
  if (closeAfterReply_ || unreadBody_ == nullptr) return;
  switch (unreadBody_->settleUnreadBody()) {
    case UnreadRequestBody::Outcome::keepsConnection: break;
    case UnreadRequestBody::Outcome::closesConnection: closeAfterReply_ = true; break;
    case UnreadRequestBody::Outcome::tooLarge:
      closeAfterReply_ = true;
      d.excluded |= kExcludeConnection;
      d.addedConnection = "close";
      break;
  }
}

void ResponseWriter1::decideFraming(Decision& d, bool bodyAllowed) {
  sendsBody_ = !request_.isHead && bodyAllowed;
  const std::string_view te = d.transferCoding;
  if (!sendsBody_) {
    // No body, no framing.
  } else if (d.lengthKnown) {
    d.excluded |= kExcludeTransferEncoding;
  } else if (request_.atLeast11()) {
    if (te == "identity") {
      closeAfterReply_ = true;
    } else {
      chunking_ = true;
      d.addedTransferEncoding = "chunked";
      if (te == "chunked") d.excluded |= kExcludeTransferEncoding;
    }
  } else {
    // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
    closeAfterReply_ = true;
    d.excluded |= kExcludeTransferEncoding;
  }
  if (chunking_) d.excluded |= kExcludeContentLength;
}

void ResponseWriter1::decideConnectionField(Decision& d) {
  // A closing connection says so, unless the handler's field already does.
  if (closeAfterReply_ && !hasToken(d.first("Connection"), "close")) {
    d.excluded |= kExcludeConnection;
    if (request_.atLeast11()) d.addedConnection = "close";
  }
}

void ResponseWriter1::writeHeaderBlock(const Decision& d, const CommonFields& common) {
  std::string& out = output_.pending();
  appendStatusLine(out, status(), request_.atLeast11());
  if (d.sendsPreparedLines()) {
    out += d.prepared->lines();
  } else {
    appendHandlerFields(out, d);
  }
  if (common.addDate) appendField(out, "Date", currentHttpDate());
  if (!d.addedLength.empty()) appendField(out, "Content-Length", d.addedLength);
  if (!common.addedType.empty()) appendField(out, "Content-Type", common.addedType);
  if (!d.addedConnection.empty()) appendField(out, "Connection", d.addedConnection);
  if (!d.addedTransferEncoding.empty()) appendField(out, "Transfer-Encoding", d.addedTransferEncoding);
  out += "\r\n";
}

void ResponseWriter1::appendHandlerFields(std::string& out, const Decision& d) {
  for (const auto& [name, values] : d.fields) {
    unsigned bit = exclusionBit(name);
    if (bit != 0 && (d.excluded & bit) != 0) continue;
    if (!isTokenText(name)) continue;  // a name that cannot be sent safely
    for (const std::string& v : values) {
      out += name;
      out += ": ";
      appendSanitizedValue(out, v);
      out += "\r\n";
    }
  }
}

support::Status ResponseWriter1::sendPart(std::string_view part) {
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

void ResponseWriter1::finish() {
  if (finished_) return;
  finished_ = true;
  support::Status s = finishBody();
  if (s && chunking_) output_.pending().append("0\r\n\r\n");
  (void)output_.flush();
}

bool ResponseWriter1::shouldReuseConnection() const {
  if (closeAfterReply_) return false;
  if (!request_.isHead && declaredLength() != -1 && bodyAllowedForStatus(status()) &&
      declaredLength() != bytesWritten()) {
    return false;
  }
  return !output_.failed();
}

}  // namespace https::http1
