// Rewriting of literal template text in the HTML mode, and tag stripping.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "template/html/literal_text.h"
#include "template/html/transitions.h"
#include "template/html/strip_tags.h"

namespace tmpl {
namespace {

// Checks how literal text is rewritten when no action is involved, and how tags are stripped from
// finished HTML. escapeTemplateText takes the context a text starts in and returns the new text, a
// flag that says whether it changed and the context it ends in. contextAfterAllText walks the same
// text without rewriting it, and serves both to cross-check that end context and to produce start
// contexts inside an open comment. The stripTags test shares the row type but starts from plain
// text.
struct RewriteRow {
  std::string_view text;
  std::string_view expected;  // the text as it is written afterwards
};

TEST(EscapeTemplateText, RewritesFromStartContext) {
  const RewriteRow rows[] = {
      {"<p>x</p>", "<p>x</p>"},
      {"a < b", "a &lt; b"},
      {"a<", "a&lt;"},
      {"</ a", "&lt;/ a"},
      {"1<2 <b>3</b>", "1&lt;2 <b>3</b>"},
      {"<!DOCTYPE html><p>", "<!DOCTYPE html><p>"},
      {"<!doctype html>", "<!doctype html>"},
      {"<!x>", "&lt;!x>"},
      {"a<!-- c -->b", "ab"},
      {"a<!-- <b> -->b<!--c-->", "ab"},
      {"<!-- open", ""},
      {"<textarea>a<b</textarea>", "<textarea>a&lt;b</textarea>"},
      {"<title><x></title>", "<title>&lt;x></title>"},
      {"<script>if (a<b) x()</script>", "<script>if (a<b) x()</script>"},
      {"<script>a/* c */b</script>", "<script>a b</script>"},
      {"<script>a/* c\n */b</script>", "<script>a\nb</script>"},
      {"<script>a/* \xE2\x80\xA8 */b</script>", "<script>a\nb</script>"},
      {"<script>a // c\nb</script>", "<script>a \nb</script>"},
      {"<script>a // c</script>", "<script>a </script>"},
      {"<script>a/* open", "<script>a "},
      {"<style>a/* c */b</style>", "<style>a b</style>"},
      {"<style>a// c\nb</style>", "<style>a\nb</style>"},
      {"<a title=\"<!-- x -->\">", "<a title=\"<!-- x -->\">"},
      {"<a onclick=\"/* x */f()\">", "<a onclick=\"/* x */f()\">"},
      {"<a style=\"/* x */\">", "<a style=\"/* x */\">"},
  };
  for (const RewriteRow& row : rows) {
    EscapedText r = escapeTemplateText(EscapeContext{}, row.text);
    // The returned text counts only when changed is set; otherwise the caller goes on using its
    // input, and so does this check.
    EXPECT_EQ(r.changed ? r.text : std::string(row.text), row.expected) << row.text;
    // The flag must be exact in both directions: set for unchanged text, it would fail here just
    // as a missed change would.
    EXPECT_EQ(r.changed, row.text != row.expected) << row.text;
    // Rewriting must not alter where the walk ends, or the action after this text would be escaped
    // for the wrong context.
    EXPECT_EQ(r.context, contextAfterAllText(EscapeContext{}, row.text)) << row.text;
  }
}

// A comment can start in one text node and end in a later one, with an action in between, so the
// start context alone must tell that a comment is open.
TEST(EscapeTemplateText, ContinuesAnOpenComment) {
  EscapeContext inComment = contextAfterAllText({}, "<!-- ");
  EscapedText r = escapeTemplateText(inComment, " x --> y");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.text, " y");
  // Closing the comment leads back to the default context, equal to that of a fresh text.
  EXPECT_EQ(r.context, EscapeContext{});

  EscapeContext inJsComment = contextAfterAllText({}, "<script>/*");
  r = escapeTemplateText(inJsComment, "x */1");
  // The blank stands for the removed comment and is written even though the comment was opened in
  // an earlier text.
  EXPECT_EQ(r.text, " 1");
}

TEST(EscapeTemplateText, ErrorLeavesTextAlone) {
  // The comment in front would be dropped if the text were valid. The stray quote in the tag comes
  // later, and the work done up to it must not show in the result.
  EscapedText r = escapeTemplateText(EscapeContext{}, "<!-- x --><a \"");
  EXPECT_TRUE(r.context.isError());
  EXPECT_FALSE(r.changed);
}

TEST(StripTags, Rows) {
  // Entities and a "<" that starts no tag stay, as in "I <3 Ponies!". Script and style bodies go
  // with their tags, but textarea content is text and stays. The ">" in title="1>2" is inside
  // quotes and does not end the tag. In the last row the quote in the tag is an error, and the
  // output ends with what came before: "a".
  const RewriteRow rows[] = {
      {"", ""},
      {"Hello, World!", "Hello, World!"},
      {"foo&amp;bar", "foo&amp;bar"},
      {"I <3 Ponies!", "I <3 Ponies!"},
      {"<", "<"},
      {"foo < bar", "foo < bar"},
      {"Hello <a href=\"www.example.com/\">World</a>!", "Hello World!"},
      {"Foo <textarea>Bar</textarea> Baz", "Foo Bar Baz"},
      {"Foo <!-- Bar --> Baz", "Foo  Baz"},
      {"Foo<script type=\"text/javascript\">alert(1337)</script>Bar", "FooBar"},
      {"Foo<style>p{}</style>Bar", "FooBar"},
      {"Foo<div title=\"1>2\">Bar", "FooBar"},
      {"<b>unclosed value <a title=\"x", "unclosed value "},
      {"<textarea>a<b</textarea>x", "a<bx"},
      {"a<b \"c\">d", "a"},
  };
  for (const RewriteRow& row : rows) EXPECT_EQ(stripTags(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace tmpl
