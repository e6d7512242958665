/*
 * Compares text with a small shape pattern at each position and leaves out or replaces what
 * matches. Both masks walk the input once, jumping over a match as a whole and copying other bytes
 * one at a time.
 */
#include "tests/testing/masking.h"

namespace https::testing {

bool hasShape(std::string_view text, std::string_view pattern) {
  // Longer text is fine, since only its beginning is compared.
  if (text.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = text[i];
    switch (pattern[i]) {
      case '9':
        if (c < '0' || c > '9') return false;
        break;
      case 'A':
        if (c < 'A' || c > 'Z') return false;
        break;
      case 'a':
        if (c < 'a' || c > 'z') return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

std::string withoutDates(const std::string& response) {
  static constexpr std::string_view kField = "Date: Aaa, 99 Aaa 9999 99:99:99 GMT\r\n";
  std::string out;
  size_t i = 0;
  while (i < response.size()) {
    if (hasShape(std::string_view(response).substr(i), kField)) {
      out += "Date: <date>\r\n";
      i += kField.size();
    } else {
      out += response[i++];
    }
  }
  return out;
}

std::string withoutLogTimes(const std::string& log) {
  static constexpr std::string_view kStamp = "9999/99/99 99:99:99 ";
  std::string out;
  size_t i = 0;
  bool lineStart = true;
  while (i < log.size()) {
    // A stamp in the middle of a line is part of the message and stays.
    if (lineStart && hasShape(std::string_view(log).substr(i), kStamp)) i += kStamp.size();
    // A log may end right after a stamp, and then no byte is left to copy.
    if (i >= log.size()) break;
    lineStart = log[i] == '\n';
    out += log[i++];
  }
  return out;
}

}  // namespace https::testing
