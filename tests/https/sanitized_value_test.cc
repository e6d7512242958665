// A field value as HTTP/1 sends it: line ends become spaces wherever they
// stand, and the line space around the value goes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "https/http/response_rules.h"

namespace https {
namespace {

struct SanitizeCase {
  std::string_view value;
  std::string_view sent;
};

TEST(SanitizedValue, LineEndsBecomeSpacesAndEdgesAreTrimmed) {
  const SanitizeCase cases[] = {
      {"text/css", "text/css"},
      {"", ""},
      {" \t padded \t ", "padded"},
      {"a\rb", "a b"},
      {"a\nb", "a b"},
      {"a\r\nb", "a  b"},
      {"a\n\n\nb", "a   b"},
      {"\r\nedges\r\n", "edges"},
      {"tail \r\n x", "tail    x"},
      {"\r\n", ""},
  };
  for (const SanitizeCase& c : cases) {
    std::string out = "X: ";
    appendSanitizedValue(out, c.value);
    EXPECT_EQ(out, "X: " + std::string(c.sent)) << "value of " << c.value.size() << " bytes";
  }
}

}  // namespace
}  // namespace https
