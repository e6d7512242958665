// The table of common field names: every name in it is found in any case
// and spelled as the canonical rule spells it; names that only look like
// one (a byte off, a byte that merely resembles a letter or "-" after
// case-folding, one byte more or less) and names past the table are not
// found, and take the character-by-character conversion instead.
#include "https/http/common_field_names.h"

#include <gtest/gtest.h>

#include <string>

#include "https/http/field_syntax.h"
#include "https/http/header.h"

namespace https {
namespace {

// The canonical rule, spelled out for a token.
std::string canonicalByRule(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Every second letter flipped, starting with the first or the second.
std::string alternating(std::string s, size_t start) {
  for (size_t i = start; i < s.size(); i += 2) {
    char& c = s[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

TEST(CommonFieldNames, EveryNameInAnyCaseGivesItsCanonicalSpelling) {
  ASSERT_GT(commonFieldNameCount(), 40u);
  for (size_t i = 0; i < commonFieldNameCount(); ++i) {
    const std::string name(commonFieldNameAt(i));
    ASSERT_TRUE(isTokenText(name)) << name;
    ASSERT_EQ(canonicalByRule(name), name) << "not in canonical spelling";
    for (const std::string& form : {name, lower(name), upper(name), alternating(name, 0), alternating(name, 1)}) {
      EXPECT_EQ(commonFieldName(form), name) << form;
      EXPECT_EQ(CanonicalFieldName(form).view(), name) << form;
    }
  }
}

TEST(CommonFieldNames, NearMissesAndOtherNamesAreNotInTheTable) {
  const struct {
    std::string in;
    std::string canonical;  // what CanonicalFieldName makes of it
  } cases[] = {
      {"content-typf", "Content-Typf"},                    // last byte off
      {"content-typ", "Content-Typ"},                      // one byte short
      {"content-types", "Content-Types"},                  // one byte more
      {"xcontent-type", "Xcontent-Type"},                  // one byte more in front
      {"content_type", "Content_type"},                    // "_" for "-"
      {std::string("content\rtype"), "content\rtype"},     // CR folds onto "-" if bit 5 is set blindly
      {std::string("content\x0dtype"), "content\rtype"},
      {"\xc1ge", "\xc1ge"},                                // "A" with the high bit set
      {"\xe1ge", "\xe1ge"},
      {"@ge", "@ge"},                                      // the byte below "A"
      {"[ge", "[ge"},                                      // the byte above "Z"
      {"`ge", "`ge"},                                      // the byte below "a"
      {"{ge", "{ge"},                                      // the byte above "z"
      {"hos", "Hos"},
      {"hostt", "Hostt"},
      {"user-agent ", "user-agent "},                      // not a token
      {std::string("host\0", 5), std::string("host\0", 5)},
      {"x-custom-thing", "X-Custom-Thing"},
      {"access-control-allow-credentialz", "Access-Control-Allow-Credentialz"},  // 32 bytes, off by one
      {"access-control-allow-credentials-", "Access-Control-Allow-Credentials-"},  // past the longest
      {std::string(40, 'a'), "A" + std::string(39, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(commonFieldName(c.in).empty()) << c.in;
    EXPECT_EQ(CanonicalFieldName(c.in).view(), c.canonical) << c.in;
  }
}

TEST(CommonFieldNames, HeaderLookupsMeetWhateverTheCase) {
  Header h;
  h.add("USER-AGENT", "a");
  h.add("user-agent", "b");
  h.add("x-Mine", "c");
  h.set("content-TYPE", "text/plain");
  EXPECT_EQ(h.fields().size(), 3u);
  ASSERT_NE(h.values("User-Agent"), nullptr);
  EXPECT_EQ(*h.values("uSer-aGent"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.value("X-MINE"), "c");
  EXPECT_EQ(h.value("Content-Type"), "text/plain");
  EXPECT_EQ(h.fields().begin()->first, "Content-Type");
}

}  // namespace
}  // namespace https
