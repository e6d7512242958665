/*
 * Checks the conversion between time_t values and HTTP date text in both directions. Tables pin
 * formatting and parsing separately against fixed pairs, and a last test feeds formatted dates
 * back to the parser. The parser takes three layouts but the formatter writes one, so that round
 * trip covers only the first layout.
 */
#include "https/http/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace https {
namespace {

// The buffer is exactly kHttpDateLength long and holds no terminator, so the string is built from
// its size.
std::string format(time_t t) {
  char buf[kHttpDateLength];
  formatHttpDate(t, buf);
  return std::string(buf, sizeof buf);
}

TEST(HttpDate, FormatsImfFixdateInUtc) {
  const struct {
    time_t t;
    std::string text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-86400 * 365, "Wed, 01 Jan 1969 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.t), c.text) << c.t;
}

// Leniency differs by layout. The dashed form accepts "PST" but applies no offset, giving the same
// 784111777 as GMT, while the first form refuses "UTC". A one-digit hour passes there, a one-digit
// day does not. Year 68 becomes 2068 and 69 becomes 1969.
TEST(HttpDate, ParsesTheThreeForms) {
  const struct {
    std::string text;
    std::optional<time_t> t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 8:49:37 GMT", 784111777},
      // Two-digit years: 69 and above are 19xx, below 20xx.
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -86400 * 365},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Monday, 31-Dec-68 23:59:59 GMT", 3124223999},
      {"Sunday, 06-Nov-94 08:49:37 PST", 784111777},
      // Not dates.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.t) << c.text;
}

TEST(HttpDate, FormattedDatesReadBack) {
  // Includes 29 February 1972, the last second of 29 February 2000 and the first of 2100, where
  // leap day arithmetic could slip.
  for (time_t t :
       {time_t{0}, time_t{1}, time_t{68169600}, time_t{951868799}, time_t{1700000000}, time_t{4102444800}}) {
    EXPECT_EQ(parseHttpDate(format(t)), t) << t;
  }
}

}  // namespace
}  // namespace https
