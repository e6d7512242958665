// The attribute type table: known names, prefixes and the name heuristics.
#include <gtest/gtest.h>

#include <string_view>

#include "template/html/attr_type.h"

namespace tmpl {
namespace {

TEST(AttrContentType, Rows) {
  using A = AttrContent;
  // A data- prefix or a namespace doesn't count, so data-href and xlink:href rank as href, and
  // data- alone is Plain; xmlns:svg is a URL through its prefix. Unlisted names go by shape: a
  // leading "on" means Script, and src, uri or url inside means URL, as in g:tweeturl.
  const std::pair<std::string_view, AttrContent> rows[] = {
      {"href", A::URL},
      {"src", A::URL},
      {"xmlns", A::URL},
      {"style", A::Style},
      {"srcdoc", A::HTML},
      {"title", A::Plain},
      {"class", A::Plain},
      {"type", A::Unsafe},
      {"http-equiv", A::Unsafe},
      {"accept-charset", A::Unsafe},
      {"onclick", A::Script},
      {"onmouseover", A::Script},
      {"on", A::Script},
      {"data-href", A::URL},
      {"data-onclick", A::Script},
      {"data-title", A::Plain},
      {"data-", A::Plain},
      {"xmlns:svg", A::URL},
      {"xlink:href", A::URL},
      {"svg:style", A::Style},
      {"g:tweeturl", A::URL},
      {"imgsrc", A::URL},
      {"baseuri", A::URL},
      {"data-x", A::Plain},
      {"x", A::Plain},
      {"", A::Plain},
  };
  for (const auto& [name, expected] : rows) {
    EXPECT_EQ(attrContentType(name), expected) << name;
  }
}

}  // namespace
}  // namespace tmpl
