/*
 * Turns status codes into reason phrases and complete status lines. A compile-time index maps a
 * code to its row in the phrase table, and both public functions go through it. Codes with a row
 * get a line from a shared cache, filled on first use; other codes get their line composed on each
 * call, by the same builder that filled the cache, so the two forms cannot drift apart.
 */
#include "https/http/status_text.h"

#include <array>

namespace https {
namespace {

struct ReasonRow {
  int code;
  std::string_view phrase;
};

constexpr ReasonRow kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
// Row numbers are stored as signed char in the index, which leaves room for at most 128 rows.
static_assert(std::size(kReasons) == 59);

// These bounds must enclose every code in the table. A row outside them would index past the array
// during constant evaluation, which stops the build.
constexpr int kLowestCode = 100;
constexpr int kHighestCode = 511;

// Row index per code for the codes in the table, -1 elsewhere.
constexpr std::array<signed char, kHighestCode - kLowestCode + 1> makeIndex() {
  std::array<signed char, kHighestCode - kLowestCode + 1> index{};
  // Zero is a valid row, that of code 100, so unused slots need -1 to be told apart from it.
  for (auto& slot : index) slot = -1;
  for (size_t i = 0; i < std::size(kReasons); ++i) {
    index[kReasons[i].code - kLowestCode] = static_cast<signed char>(i);
  }
  return index;
}
constexpr auto kIndex = makeIndex();

int rowOf(int code) {
  if (code < kLowestCode || code > kHighestCode) return -1;
  return kIndex[code - kLowestCode];
}

// Digits are produced lowest first, padded with zeros to three, then appended in reverse: 7 is
// stored as "700" and comes out as "007", and -5 comes out as "-005".
void appendCode(std::string& out, int code) {
  char digits[12];
  int n = 0;
  // Negating in unsigned arithmetic also works for the smallest int, whose magnitude does not fit
  // in an int.
  unsigned v = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < 3) digits[n++] = '0';
  if (code < 0) out += '-';
  while (n > 0) out += digits[--n];
}

// Without a phrase the code appears twice: 299 gives "HTTP/1.1 299 status code 299" and CR LF.
void buildLine(std::string& out, int code, bool http11, std::string_view phrase) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendCode(out, code);
  out += ' ';
  if (phrase.empty()) {
    out += "status code ";
    appendCode(out, code);
  } else {
    out += phrase;
  }
  out += "\r\n";
}

// Lines of the table's codes, per row and version, built once on first use
// and only read after that (every response reads one, from every worker).
class StatusLines {
 public:
  StatusLines() {
    for (size_t row = 0; row < std::size(kReasons); ++row) {
      for (int version = 0; version < 2; ++version) {
        buildLine(lines_[row][version], kReasons[row].code, version == 1, kReasons[row].phrase);
      }
    }
  }
  // The row must come from the table; callers deal with -1 first. The view points into a cached
  // string.
  std::string_view line(int row, bool http11) const { return lines_[row][http11 ? 1 : 0]; }

 private:
  std::string lines_[std::size(kReasons)][2];
};

const StatusLines& statusLines() {
  // The language runs this initialization once even when several threads arrive together. As the
  // object is never destroyed, views into its lines stay valid during process exit.
  static const StatusLines* lines = new StatusLines;  // lives as long as the process
  return *lines;
}

}  // namespace

std::string_view reasonPhrase(int code) {
  int row = rowOf(code);
  return row < 0 ? std::string_view() : kReasons[row].phrase;
}

void appendStatusLine(std::string& out, int code, bool http11) {
  int row = rowOf(code);
  if (row < 0) {
    buildLine(out, code, http11, {});
    return;
  }
  out += statusLines().line(row, http11);
}

}  // namespace https
