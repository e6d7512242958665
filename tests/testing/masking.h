// Masks for the bytes of an answer or a log that change from run to run, so
// that tests compare the rest byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace https::testing {

// Whether `text` has `pattern`'s shape: "9" stands for a digit, "A" for an
// upper-case and "a" for a lower-case letter; other bytes stand for themselves.
bool hasShape(std::string_view text, std::string_view pattern);

// Replaces the value of every "Date" field in the HTTP date form by "<date>".
std::string withoutDates(const std::string& response);

// Log lines without their date and time prefix.
std::string withoutLogTimes(const std::string& log);

}  // namespace https::testing
