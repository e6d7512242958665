// HTTP dates: the parser of the three forms a client may send, and the
// IMF-fixdate formatter.
//
// Invariants:
// - a text that parses gives a time whose formatted form parses back to
//   the same time, and that form is 29 bytes of "Www, DD Mon YYYY HH:MM:SS
//   GMT";
// - a text that parses in the IMF-fixdate form with the right weekday and
//   canonical letter case is exactly the formatted form of its time;
// - any time in the years 0 to 9999 (read from the first 8 input bytes)
//   formats to a text that parses back to it.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "https/http/http_date.h"

namespace {

// Seconds from 0000-01-01 to 1970-01-01 and from 1970 to the end of 9999.
constexpr int64_t kYear0 = -62167219200;
constexpr int64_t kYear10000 = 253402300800;

std::string format(time_t t) {
  char out[https::kHttpDateLength];
  https::formatHttpDate(t, out);
  return std::string(out, sizeof out);
}

void checkRoundTrip(time_t t) {
  const std::string text = format(t);
  FUZZ_CHECK_MSG(text.size() == 29 && text[3] == ',' && text.ends_with(" GMT"), text);
  auto back = https::parseHttpDate(text);
  FUZZ_CHECK_MSG(back && *back == t, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  if (auto t = https::parseHttpDate(text)) {
    checkRoundTrip(*t);
    if (text.size() == 29 && text.ends_with(" GMT") && text[3] == ',') {
      const std::string formatted = format(*t);
      if (formatted.substr(0, 3) == text.substr(0, 3) && formatted.substr(8, 3) == text.substr(8, 3)) {
        FUZZ_CHECK_MSG(formatted == text, formatted);
      }
    }
  }
  if (size >= 8) {
    int64_t v;
    std::memcpy(&v, data, sizeof v);
    const int64_t span = kYear10000 - kYear0;
    int64_t offset = v % span;
    if (offset < 0) offset += span;
    checkRoundTrip(static_cast<time_t>(kYear0 + offset));
  }
  return 0;
}
