// The chunked request body reader, over a stream cut into pieces.
//
// The first byte picks the mode and the second seeds the sizes of stream
// pieces and of the reads the handler makes.
// - Raw mode (first byte even): the rest is the bytes after the head. The
//   reader never yields more bytes than it was given, a failure sticks (every
//   later read fails without bytes), and a body that ended keeps reading as
//   0 bytes.
// - Round trip (first byte odd): the rest is a payload, encoded here in
//   chunks of varying sizes, with extensions, upper- and lower-case hex and a
//   trailer, followed by the next request's bytes. The reader gives back the
//   payload exactly, reaches the end, and leaves the next request's bytes
//   unread.
#include <string>

#include "fuzz_check.h"
#include "https/http1/body.h"
#include "https/http1/input.h"
#include "memory_stream.h"

namespace {

constexpr std::string_view kNextRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// A small generator, so that one seed byte gives many different sizes.
struct Sizes {
  uint32_t state;
  explicit Sizes(uint8_t seed) : state(seed * 2654435761u + 1) {}
  uint32_t next(uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return bound == 0 ? 0 : state % bound;
  }
};

std::string pieceSizes(Sizes& sizes) {
  std::string out;
  for (int i = 0; i < 16; ++i) out += static_cast<char>(1 + sizes.next(sizes.next(2) ? 8 : 200));
  return out;
}

std::string hex(size_t n, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), (upper ? kUpper : kLower)[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

std::string encodeChunked(std::string_view payload, Sizes& sizes) {
  std::string out;
  while (!payload.empty()) {
    size_t n = std::min<size_t>(payload.size(), 1 + sizes.next(300));
    out += std::string(sizes.next(3), '0') + hex(n, sizes.next(2));
    if (sizes.next(4) == 0) out += ";name=\"value\"";
    if (sizes.next(4) == 0) out += " \t";
    out += sizes.next(5) == 0 ? "\n" : "\r\n";
    out.append(payload.substr(0, n));
    out += "\r\n";
    payload.remove_prefix(n);
  }
  out += "0\r\n";
  if (sizes.next(2)) out += "Trailer-Field: value\r\n";
  out += "\r\n";
  return out;
}

class NoObserver final : public https::http1::BodyObserver {
 public:
  void beforeFirstRead() override {}
  void reachedEnd() override {}
};

// Reads the whole body in reads of varying sizes; false on a failure.
bool readAll(https::http1::RequestBody& body, Sizes& sizes, std::string& out) {
  char buf[1024];
  for (;;) {
    size_t want = 1 + sizes.next(sizes.next(2) ? 16 : sizeof buf);
    support::Result<size_t> n = body.read(buf, want);
    if (!n) return false;
    FUZZ_CHECK(*n <= want);
    if (*n == 0) return true;
    out.append(buf, *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool roundTrip = (data[0] & 1) != 0;
  Sizes sizes(data[1]);
  const std::string_view rest = fuzz::asText(data + 2, size - 2);

  std::string input = roundTrip ? encodeChunked(rest, sizes) + std::string(kNextRequest) : std::string(rest);
  fuzz::MemoryStream stream(input, pieceSizes(sizes));
  https::http1::Input reader(stream);
  https::http1::RequestBody body(reader);
  NoObserver observer;
  body.reset(-1, true, &observer);

  std::string decoded;
  const bool ended = readAll(body, sizes, decoded);
  FUZZ_CHECK(decoded.size() <= input.size());
  char byte;
  if (ended) {
    FUZZ_CHECK(body.reachedEnd());
    support::Result<size_t> again = body.read(&byte, 1);
    FUZZ_CHECK(again.ok() && *again == 0);
  } else {
    FUZZ_CHECK(!body.reachedEnd());
    support::Result<size_t> again = body.read(&byte, 1);
    FUZZ_CHECK(!again.ok());
  }

  if (roundTrip) {
    FUZZ_CHECK(ended);
    FUZZ_CHECK(decoded == rest);
    const std::string left = std::string(reader.buffered()) + std::string(stream.unread());
    FUZZ_CHECK_MSG(left == kNextRequest, left);
  }
  return 0;
}
