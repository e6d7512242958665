/*
 * Turns a time_t into HTTP date text and back using only integer calendar arithmetic. Formatting
 * splits the time into a day number and a second of the day, converts the day number to a civil
 * date and writes each part at a fixed offset. Parsing tries three forms in turn; each attempt
 * runs a fresh DateReader over the whole text, collects DateFields and leaves range checks and
 * conversion to toTime(). The weekday must be a known name but is not compared with the date.
 */
#include "https/http/http_date.h"

#include <cstdint>
#include <cstring>

#include "support/ascii.h"

namespace https {
namespace {

constexpr const char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr const char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Proleptic Gregorian calendar conversions over day counts since 1970-01-01
// (the era-based method: 400-year eras of 146097 days).
CivilDate civilFromDays(int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day is the
  // last day of a year and shifts no month.
  z += 719468;
  // Division truncates toward zero, so negative days are lowered first: z = -1 gives era -1 and
  // doe 146096, not era 0 with a negative remainder.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would be 400, which is out of range.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and each run of five has 153 days. Day 306 gives mp = 10, which
  // maps to month 1, day 1: January 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began in the calendar year before.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Inverse of civilFromDays(). For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Needs `v` in 0..99; a larger value would put a non-digit in the first byte.
void putTwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// A cursor over the text being parsed; every reader consumes on success only.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }

  bool literal(std::string_view s) {
    if (rest_.substr(0, s.size()) != s) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // One of `names`, compared without regard to ASCII letter case; gives its index.
  template <size_t N, class Name>
  bool name(const Name (&names)[N], int& index) {
    // The first entry that the text starts with wins; `index` is left alone when none does.
    for (size_t i = 0; i < N; ++i) {
      const std::string_view n(names[i]);
      if (rest_.size() >= n.size() && support::equalFoldAscii(rest_.substr(0, n.size()), n)) {
        rest_.remove_prefix(n.size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Exactly `width` digits.
  bool fixedNumber(int width, int& value) {
    if (rest_.size() < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    value = v;
    return true;
  }

  // One or two digits.
  bool shortNumber(int& value) {
    // Two digits are tried first, so "16" is not read as 1 with "6" left over. For "6 " that
    // attempt fails without consuming, and one digit is read.
    if (fixedNumber(2, value)) return true;
    return fixedNumber(1, value);
  }

  // A time zone abbreviation: three to five upper-case letters.
  bool zoneAbbreviation() {
    // Stops after five letters; a sixth stays unread and makes the caller's atEnd() fail.
    size_t n = 0;
    while (n < rest_.size() && n < 5 && rest_[n] >= 'A' && rest_[n] <= 'Z') ++n;
    if (n < 3) return false;
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

struct DateFields {
  int64_t year = 0;
  int month = 0;  // 0..11 while parsing
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool readClock(DateReader& in, DateFields& f) {
  return in.shortNumber(f.hour) && in.literal(":") && in.fixedNumber(2, f.minute) && in.literal(":") &&
         in.fixedNumber(2, f.second);
}

std::optional<time_t> toTime(const DateFields& f) {
  // The month came from name(), so it is 0..11 and month + 1 is a valid argument for
  // daysInMonth().
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month + 1)) return std::nullopt;
  // Lower bounds need no test because the reader accepts no sign. A leap second written as 60 is
  // refused.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  const int64_t days = daysFromCivil(f.year, f.month + 1, f.day);
  // For 1994-11-06 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return static_cast<time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<time_t> parseFixdate(std::string_view text) {
  DateReader in(text);
  DateFields f;
  int weekday = 0, year = 0;
  if (!(in.name(kDayNames, weekday) && in.literal(", ") && in.fixedNumber(2, f.day) && in.literal(" ") &&
        in.name(kMonthNames, f.month) && in.literal(" ") && in.fixedNumber(4, year) && in.literal(" ") &&
        readClock(in, f) && in.literal(" GMT") && in.atEnd())) {
    return std::nullopt;
  }
  f.year = year;
  return toTime(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; any zone abbreviation is read as UTC.
std::optional<time_t> parseObsoleteForm(std::string_view text) {
  DateReader in(text);
  DateFields f;
  int weekday = 0, year = 0;
  if (!(in.name(kLongDayNames, weekday) && in.literal(", ") && in.fixedNumber(2, f.day) && in.literal("-") &&
        in.name(kMonthNames, f.month) && in.literal("-") && in.fixedNumber(2, year) && in.literal(" ") &&
        readClock(in, f) && in.literal(" ") && in.zoneAbbreviation() && in.atEnd())) {
    return std::nullopt;
  }
  // Two-digit years turn at 69: 69 means 1969, 94 means 1994 and 68 means 2068.
  f.year = year >= 69 ? 1900 + year : 2000 + year;
  return toTime(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<time_t> parseAsctime(std::string_view text) {
  DateReader in(text);
  DateFields f;
  int weekday = 0, year = 0;
  if (!(in.name(kDayNames, weekday) && in.literal(" ") && in.name(kMonthNames, f.month) && in.literal(" "))) {
    return std::nullopt;
  }
  // The result is ignored on purpose: "Nov  6" has a second blank to skip, "Nov 16" has none.
  in.literal(" ");  // the padding of a one-digit day
  if (!(in.shortNumber(f.day) && in.literal(" ") && readClock(in, f) && in.literal(" ") &&
        in.fixedNumber(4, year) && in.atEnd())) {
    return std::nullopt;
  }
  f.year = year;
  return toTime(f);
}

}  // namespace

std::string_view currentHttpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[kHttpDateLength];
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    formatHttpDate(now, cached);
    cachedSecond = now;
  }
  return std::string_view(cached, kHttpDateLength);
}

void formatHttpDate(time_t t, char (&out)[kHttpDateLength]) {
  const int64_t secs = static_cast<int64_t>(t);
  int64_t days = secs / 86400;
  int64_t secOfDay = secs % 86400;
  // Rounds toward the earlier day for times before 1970: t = -1 becomes day -1, second 86399,
  // which is 1969-12-31 23:59:59.
  if (secOfDay < 0) {
    secOfDay += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  // The remainder may be as low as -6, so 11 (Thursday's index 4 plus 7) keeps the sum positive:
  // day 0 gives 4, day -1 gives 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

  std::memcpy(out, kDayNames[weekday], 3);
  out[3] = ',';
  out[4] = ' ';
  putTwoDigits(out + 5, date.day);
  out[7] = ' ';
  std::memcpy(out + 8, kMonthNames[date.month - 1], 3);
  out[11] = ' ';
  // Four digits: the form has no room for other years, so they are clamped.
  int year = static_cast<int>(date.year < 0 ? 0 : date.year > 9999 ? 9999 : date.year);
  putTwoDigits(out + 12, year / 100);
  putTwoDigits(out + 14, year % 100);
  out[16] = ' ';
  putTwoDigits(out + 17, static_cast<int>(secOfDay / 3600));
  out[19] = ':';
  putTwoDigits(out + 20, static_cast<int>(secOfDay / 60 % 60));
  out[22] = ':';
  putTwoDigits(out + 23, static_cast<int>(secOfDay % 60));
  // Ends exactly at byte 29; no terminating NUL is written, so readers must use the length.
  std::memcpy(out + 25, " GMT", 4);
}

// The text after the weekday name tells the forms apart, so at most one parser can accept a given
// text.
std::optional<time_t> parseHttpDate(std::string_view text) {
  if (auto t = parseFixdate(text)) return t;
  if (auto t = parseObsoleteForm(text)) return t;
  return parseAsctime(text);
}

}  // namespace https
