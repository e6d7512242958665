/*
 * Runs a table of directory entries through listingLink and listingShownName and compares both
 * results: the link is percent-encoded for use in an href, the shown name is HTML-escaped, and a
 * directory gets a trailing slash in both.
 */
#include "https/files/directory_listing.h"

#include <gtest/gtest.h>

#include <string>

namespace https {
namespace {

// A name with a colon, such as a:b, must be linked as ./a:b, since a browser would otherwise take
// the part before the colon for a URL scheme.
TEST(DirectoryListing, LinksAndShownNames) {
  const struct {
    std::string name;
    bool isDirectory;
    std::string link;
    std::string shown;
  } cases[] = {
      {"plain.txt", false, "plain.txt", "plain.txt"},
      {"img", true, "img/", "img/"},
      {"a b.txt", false, "a%20b.txt", "a b.txt"},
      {"x&y", false, "x&y", "x&amp;y"},
      {"a:b", false, "./a:b", "a:b"},
      {"a:b", true, "./a:b/", "a:b/"},
      {"?", false, "%3F", "?"},
      {"*", false, "*", "*"},
      {"*", true, "%2A/", "*/"},
      {"**", false, "%2A%2A", "**"},
      {"#frag", false, "%23frag", "#frag"},
      {"100%", false, "100%25", "100%"},
      {"<b>\"'", false, "%3Cb%3E%22%27", "&lt;b&gt;&#34;&#39;"},
      {"caf\xC3\xA9", false, "caf%C3%A9", "caf\xC3\xA9"},
      {"-._~$&+,;=@", false, "-._~$&+,;=@", "-._~$&amp;+,;=@"},
      {"tab\there", false, "tab%09here", "tab\there"},
      {"[x]", false, "%5Bx%5D", "[x]"},
  };
  for (const auto& c : cases) {
    const DirectoryEntry entry{c.name, c.isDirectory};
    EXPECT_EQ(listingLink(entry), c.link) << c.name;
    EXPECT_EQ(listingShownName(entry), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace https
