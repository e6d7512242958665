/*
 * Holds small stateless helpers for responses: whether a status has a body, reading and writing
 * decimal lengths, and making a field value fit on one line.
 */
#include "https/http/response_rules.h"

#include "support/ascii.h"

namespace https {
bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::optional<int64_t> parseDeclaredLength(std::string_view value) {
  size_t i = 0;
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    i = 1;
  }
  if (i == value.size()) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Keeps the next step within 64 unsigned bits: the largest n let through, 922337203685477581,
    // times 10 plus 9 is still far below the limit.
    if (n > kMax / 10 + 1) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > kMax + 1) return std::nullopt;
  }
  // "-0" counts as 0, while "-5" is refused.
  if (negative) return n == 0 ? std::optional<int64_t>(0) : std::nullopt;
  if (n > kMax) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::string_view formatDecimal(uint64_t n, char (&out)[kMaxDecimalLength]) {
  // Digits come out lowest first, so the buffer fills from its end and the result may start in its
  // middle. The do loop makes 0 give "0".
  size_t pos = kMaxDecimalLength;
  do {
    out[--pos] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return std::string_view(out + pos, kMaxDecimalLength - pos);
}

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// The first CR or LF of `value`, or npos. A plain loop: a
// search for either of two bytes through find_first_of costs a search of
// the pair for every byte of the value.
size_t findLineEnd(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if (isLineEnd(value[i])) return i;
  }
  return std::string_view::npos;
}

}  // namespace

void appendSanitizedValue(std::string& out, std::string_view value) {
  value = support::trim(value, support::kLineSpace);
  for (;;) {
    size_t lineEnd = findLineEnd(value);
    if (lineEnd == std::string_view::npos) {
      out.append(value);
      return;
    }
    // Each CR and LF gets its own space, so "a\r\nb" becomes "a", two spaces and "b".
    out.append(value.substr(0, lineEnd));
    out += ' ';
    value.remove_prefix(lineEnd + 1);
  }
}

}  // namespace https
