#include "https/http/common_field_names.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace https {
namespace {

// Canonical spellings: the first letter and every letter after a "-" upper
// case, the others lower case. At most kMaxLength bytes each.
constexpr std::string_view kNames[] = {
    "Accept",
    "Accept-Charset",
    "Accept-Encoding",
    "Accept-Language",
    "Accept-Ranges",
    "Access-Control-Allow-Credentials",
    "Access-Control-Allow-Headers",
    "Access-Control-Allow-Methods",
    "Access-Control-Allow-Origin",
    "Access-Control-Expose-Headers",
    "Access-Control-Max-Age",
    "Access-Control-Request-Headers",
    "Access-Control-Request-Method",
    "Age",
    "Allow",
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Language",
    "Content-Length",
    "Content-Location",
    "Content-Range",
    "Content-Security-Policy",
    "Content-Type",
    "Cookie",
    "Date",
    "Dnt",
    "Early-Data",
    "Etag",
    "Expect",
    "Expires",
    "Forwarded",
    "From",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Range",
    "If-Unmodified-Since",
    "Keep-Alive",
    "Last-Modified",
    "Link",
    "Location",
    "Max-Forwards",
    "Origin",
    "Pragma",
    "Priority",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Range",
    "Referer",
    "Refresh",
    "Retry-After",
    "Sec-Ch-Ua",
    "Sec-Ch-Ua-Mobile",
    "Sec-Ch-Ua-Platform",
    "Sec-Fetch-Dest",
    "Sec-Fetch-Mode",
    "Sec-Fetch-Site",
    "Sec-Fetch-User",
    "Sec-Gpc",
    "Server",
    "Set-Cookie",
    "Strict-Transport-Security",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Upgrade-Insecure-Requests",
    "User-Agent",
    "Vary",
    "Via",
    "Warning",
    "Www-Authenticate",
    "X-Content-Type-Options",
    "X-Forwarded-For",
    "X-Forwarded-Host",
    "X-Forwarded-Proto",
    "X-Frame-Options",
    "X-Requested-With",
    "X-Xss-Protection",
};
constexpr size_t kNameCount = std::size(kNames);

constexpr size_t kWords = 4;
constexpr size_t kMaxLength = 8 * kWords;
constexpr size_t kSlots = 256;  // a power of two, well above kNameCount

constexpr uint64_t kHigh = 0x8080808080808080ull;

// `w` with its ASCII upper-case letters made lower case, all eight bytes at
// once; every other byte is kept exactly.
constexpr uint64_t lowerWord(uint64_t w) {
  const uint64_t low7 = w & ~kHigh;
  const uint64_t atLeastA = low7 + 0x3f3f3f3f3f3f3f3full;  // high bit set from 'A' (0x41) up
  const uint64_t pastZ = low7 + 0x2525252525252525ull;     // high bit set from '[' (0x5b) up
  const uint64_t upper = (atLeastA ^ pastZ) & ~w & kHigh;
  return w | (upper >> 2);
}

// Word `i` of `name` (little-endian, zero past the end), lower case.
constexpr uint64_t loweredWordAt(std::string_view name, size_t i) {
  uint64_t w = 0;
  for (size_t k = 0; k < 8 && 8 * i + k < name.size(); ++k)
    w |= uint64_t{static_cast<unsigned char>(name[8 * i + k])} << (8 * k);
  return lowerWord(w);
}

constexpr size_t slotOf(uint64_t firstWord, size_t length) {
  return static_cast<size_t>(((firstWord ^ length) * 0x9e3779b97f4a7c15ull) >> 56) & (kSlots - 1);
}

struct Entry {
  std::array<uint64_t, kWords> words{};  // the name in lower case
  uint8_t length = 0;                   // 0: free slot
  uint8_t name = 0;                     // index into kNames
};

struct Table {
  std::array<Entry, kSlots> slots{};
  size_t longestProbe = 0;
};

constexpr Table makeTable() {
  Table t;
  for (size_t n = 0; n < kNameCount; ++n) {
    const std::string_view name = kNames[n];
    if (name.empty() || name.size() > kMaxLength) throw "name out of range";
    Entry e;
    for (size_t i = 0; i < kWords; ++i) e.words[i] = loweredWordAt(name, i);
    e.length = static_cast<uint8_t>(name.size());
    e.name = static_cast<uint8_t>(n);
    size_t probe = 0;
    size_t slot = slotOf(e.words[0], name.size());
    while (t.slots[slot].length != 0) {
      slot = (slot + 1) & (kSlots - 1);
      ++probe;
    }
    t.slots[slot] = e;
    if (probe > t.longestProbe) t.longestProbe = probe;
  }
  return t;
}
constexpr Table kTable = makeTable();

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The bytes of a name of 1 to 7 bytes as one word, zero above them, with
// fixed-size loads only (overlapping ones give the same bytes twice).
uint64_t shortWord(const char* p, size_t n) {
  if (n >= 4) return uint64_t{load32(p)} | (uint64_t{load32(p + n - 4)} << (8 * (n - 4)));
  const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

}  // namespace

std::string_view commonFieldName(std::string_view name) {
  const size_t length = name.size();
  if (length == 0 || length > kMaxLength) return {};
  std::array<uint64_t, kWords> words;
  const size_t used = (length + 7) / 8;
  const char* p = name.data();
  if (length < 8) {
    words[0] = lowerWord(shortWord(p, length));
  } else {
    for (size_t i = 0; i + 1 < used; ++i) words[i] = lowerWord(load64(p + 8 * i));
    // The last word ends with the name: its last 8 bytes, moved down past
    // those the word before holds already.
    const size_t rest = length - 8 * (used - 1);
    words[used - 1] = lowerWord(load64(p + length - 8) >> (8 * (8 - rest)));
  }
  size_t slot = slotOf(words[0], length);
  for (size_t probe = 0; probe <= kTable.longestProbe; ++probe, slot = (slot + 1) & (kSlots - 1)) {
    const Entry& e = kTable.slots[slot];
    if (e.length == 0) return {};
    if (e.length != length) continue;
    bool same = true;
    for (size_t i = 0; i < used; ++i) same &= e.words[i] == words[i];
    if (same) return kNames[e.name];
  }
  return {};
}

std::string_view commonFieldNameAt(size_t index) { return kNames[index]; }
size_t commonFieldNameCount() { return kNameCount; }

}  // namespace https
