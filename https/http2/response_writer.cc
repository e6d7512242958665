#include "https/http2/response_writer.h"

#include "https/http/http_date.h"
#include "https/http/field_syntax.h"
#include "https/http/prepared_fields.h"
#include "https/http/response_rules.h"
#include "https/http2/header_block.h"
#include "https/http2/stream_port.h"
#include "support/ascii.h"

namespace https::http2 {
namespace {

// Fields that only mean something to one HTTP/1.x connection; HTTP/2 forbids them.
bool isConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "upgrade";
}

// The names responses carry most, in the canonical form the header list
// holds and in lower case, each a valid name that the block keeps: a field
// with one of them needs neither the conversion nor the name checks.
struct KnownName {
  std::string_view canonical;
  std::string_view lower;
};
constexpr KnownName kKnownNames[] = {
    {"Accept-Ranges", "accept-ranges"}, {"Cache-Control", "cache-control"},
    {"Content-Encoding", "content-encoding"}, {"Content-Range", "content-range"},
    {"Content-Type", "content-type"}, {"Date", "date"}, {"Etag", "etag"},
    {"Last-Modified", "last-modified"}, {"Location", "location"}, {"Vary", "vary"},
    {"X-Content-Type-Options", "x-content-type-options"},
};

// Whether a field of a valid lower-case name goes into the block: not the
// handler's length (the block carries the declared one), nor a field of one
// HTTP/1.x connection, nor a transfer coding other than "trailers".
bool keptInBlock(std::string_view lowerName, std::string_view value) {
  if (lowerName == "content-length" || isConnectionSpecific(lowerName)) return false;
  return lowerName != "transfer-encoding" || value == "trailers";
}

// The lower-case form of a known name; empty for any other.
std::string_view knownLowerName(std::string_view canonical) {
  for (const KnownName& known : kKnownNames) {
    if (known.canonical.size() == canonical.size() && known.canonical == canonical) return known.lower;
  }
  return {};
}

}  // namespace

ResponseWriter2::ResponseWriter2(StreamPort& port, StreamRecord& stream, bool isHead)
    : BufferedResponse(kBufferSize, "http2: handler wrote more than declared Content-Length"),
      port_(port),
      stream_(stream),
      isHead_(isHead) {}

support::Status ResponseWriter2::decideHeader(std::string_view p) {
  const Header& sent = sentHeader();
  const Header::Map& fields = sent.fields();
  // A prepared set that sends as it stands has its names lowered and its
  // values checked already.
  const PreparedFields* prepared = sent.prepared();
  if (prepared != nullptr && !prepared->sendsAsIs()) prepared = nullptr;
  const CommonFields common = decideCommonFields(p, isHead_);

  // The handler's own valid length (an invalid one was dropped at the
  // status), else the automatic one.
  char lengthDigits[kMaxDecimalLength];
  std::string_view contentLength = common.addedLength;
  if (contentLength.empty() && fields.find(std::string_view("Content-Length")) != fields.end() &&
      declaredLength() >= 0) {
    contentLength = formatDecimal(static_cast<uint64_t>(declaredLength()), lengthDigits);
  }

  // Names in lower case, all in one buffer, sized first so that views stay
  // valid; the block (":status", the handler's fields and at most three added
  // ones) sized in one step.
  size_t namesSize = 0;
  size_t valueCount = 0;
  for (const auto& [name, values] : fields) {
    namesSize += name.size();
    valueCount += values.size();
  }
  char* names = prepared != nullptr ? nullptr : nameRoom(namesSize);
  HeaderField* const block = fieldRoom(valueCount + 4);
  size_t count = 0;
  char statusDigits[kMaxDecimalLength];
  block[count++] = {":status", formatDecimal(static_cast<uint64_t>(status() < 0 ? 0 : status()), statusDigits)};
  if (statusOnly_) {
    // ":status" alone.
  } else if (prepared != nullptr) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string_view lower = prepared->lowerName(i);
      for (const std::string& v : fields.begin()[i].second) {
        if (keptInBlock(lower, v)) block[count++] = {lower, v};
      }
    }
  } else {
    for (const auto& [name, values] : fields) {
      std::string_view lower = knownLowerName(name);
      if (lower.empty()) {
        char* lowerStart = names;
        for (size_t i = 0; i < name.size(); ++i) lowerStart[i] = support::lowerAscii(name[i]);
        names += name.size();
        lower = std::string_view(lowerStart, name.size());
        if (!isValidFieldName(lower)) continue;
      }
      for (const std::string& v : values) {
        if (validFieldValue(v) && keptInBlock(lower, v)) block[count++] = {lower, v};
      }
    }
  }
  if (!statusOnly_) {
    if (!common.addedType.empty()) block[count++] = {"content-type", common.addedType};
    if (!contentLength.empty()) block[count++] = {"content-length", contentLength};
    if (common.addDate) block[count++] = {"date", currentHttpDate()};
  }

  // When the handler is done, the whole response is known: header block and
  // body go to the serve loop together, and sendPart() has nothing left to do.
  const bool complete = handlerDone() || isHead_;
  const bool end = complete && !endsShort();
  const std::string_view body = complete && !isHead_ ? p : std::string_view();
  support::Status s = port_.writeHeaders(stream_, block, count, body, end);
  wholeWithHeader_ = complete;
  if (s && end) streamEnded_ = true;
  return s;
}

char* ResponseWriter2::nameRoom(size_t size) {
  if (size <= kInlineNameBytes) return inlineNames_;
  names_.resize(size);
  return names_.data();
}

HeaderField* ResponseWriter2::fieldRoom(size_t count) {
  if (count <= kInlineFields) return inlineFields_;
  block_.resize(count);
  return block_.data();
}

support::Status ResponseWriter2::sendPart(std::string_view part) {
  if (isHead_ || streamEnded_ || wholeWithHeader_) return {};
  const bool last = handlerDone() && !endsShort();
  support::Status s = port_.writeData(stream_, part, last);
  if (s && last) streamEnded_ = true;
  return s;
}

bool ResponseWriter2::endsShort() const {
  return handlerDone() && !isHead_ && !statusOnly_ && declaredLength() >= 0 &&
         bytesWritten() < declaredLength() && bodyAllowedForStatus(status());
}

bool ResponseWriter2::finish() {
  support::Status s = finishBody();
  if (!s) return true;  // the stream is gone already
  if (endsShort()) return false;
  if (!streamEnded_ && port_.writeData(stream_, {}, true)) streamEnded_ = true;
  return true;
}

}  // namespace https::http2
