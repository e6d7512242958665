// Merging of the escaper chain into pipelines that already end in function
// calls: equivalence classes, insertion before matching calls, redundancy.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "template/html/escape_chain.h"
#include "template/html/escapers.h"
#include "template/parse/template_set.h"

namespace tmpl {
namespace {

// The merge edits a parsed pipeline in place, so a row gives source text on both sides: the action
// before the merge and the same action printed back after it.
struct ChainRow {
  std::string_view action;  // one action; reserved names are accepted here
  std::vector<HtmlEscaper> chain;
  std::string_view expected;
};

TEST(EnsurePipelineContains, Rows) {
  using E = HtmlEscaper;
  // The rows show three outcomes for a chain entry. It is covered by an equivalent call, as Rcdata
  // is by html; it is inserted before a later match, as UrlFilter is before the url_escaper call
  // that already stands for UrlNormalizer; or it is appended, as JsString is after html. Attr is
  // also left out directly after js_string, css or js_regexp, while AttrUnquoted stays after
  // url_normalizer.
  const ChainRow rows[] = {
      {"{{.}}", {E::HtmlText}, "{{. | _html_esc_text}}"},
      {"{{.}}", {}, "{{.}}"},
      {"{{. | html}}", {E::HtmlText}, "{{. | html}}"},
      {"{{. | html}}", {E::Rcdata}, "{{. | html}}"},
      {"{{. | html}}", {E::JsString}, "{{. | html | _html_esc_js_string}}"},
      {"{{. | _html_esc_comment}}", {E::HtmlText}, "{{. | _html_esc_comment}}"},
      {"{{. | _html_esc_url_escaper}}",
       {E::UrlFilter, E::UrlNormalizer},
       "{{. | _html_esc_url_filter | _html_esc_url_escaper}}"},
      {"{{. | _html_esc_url_escaper}}", {E::UrlNormalizer}, "{{. | _html_esc_url_escaper}}"},
      {"{{. | urlquery | html}}", {E::UrlEscaper, E::Attr}, "{{. | urlquery | html}}"},
      {"{{. | html | urlquery}}",
       {E::UrlFilter, E::UrlNormalizer, E::Attr},
       "{{. | _html_esc_url_filter | _html_esc_url_normalizer | html | urlquery}}"},
      {"{{. | urlquery}}",
       {E::UrlFilter, E::UrlNormalizer, E::Attr},
       "{{. | _html_esc_url_filter | urlquery | _html_esc_attr}}"},
      {"{{print .}}", {E::JsString, E::Attr}, "{{print . | _html_esc_js_string}}"},
      {"{{print .}}", {E::Css, E::Attr}, "{{print . | _html_esc_css}}"},
      {"{{print .}}", {E::JsRegexp, E::Attr}, "{{print . | _html_esc_js_regexp}}"},
      {"{{print .}}", {E::Comment, E::AttrUnquoted}, "{{print . | _html_esc_comment}}"},
      {"{{print .}}",
       {E::UrlFilter, E::UrlNormalizer, E::AttrUnquoted},
       "{{print . | _html_esc_url_filter | _html_esc_url_normalizer | _html_esc_attr_unquoted}}"},
      {"{{. | printf \"%s\"}}", {E::CssValue}, "{{. | printf \"%s\" | _html_esc_css_value}}"},
      {"{{(.)}}", {E::HtmlText}, "{{(.) | _html_esc_text}}"},
      // An author's call that is redundant after the one before it goes.
      {"{{. | _html_esc_url_escaper | _html_esc_url_normalizer}}",
       {E::JsValue},
       "{{. | _html_esc_url_escaper | _html_esc_js_value}}"},
  };
  // Some rows already contain _html_esc_ calls, so the parser must be told that these names are
  // known functions.
  FunctionNamePredicate reserved = [](std::string_view n) { return isReservedHtmlEscaperName(n); };
  for (const ChainRow& row : rows) {
    // A fresh set per row keeps one row's edited tree from reaching the next.
    TemplateSet set("t");
    ASSERT_TRUE(set.parse("t", row.action, &reserved).ok()) << row.action;
    std::shared_ptr<Tree> tree = set.tree("t");
    // This must stop the test on failure, because the next line indexes nodes[0].
    ASSERT_EQ(tree->root->nodes.size(), 1u);
    auto& action = tree->root->nodes[0]->as<ActionNode>();
    std::vector<std::string_view> chain;
    for (HtmlEscaper e : row.chain) chain.push_back(htmlEscaperName(e));
    ensurePipelineContains(*action.pipe, chain);
    // Printing from the root compares the order and spelling of the whole pipeline, not just the
    // presence of a call.
    EXPECT_EQ(tree->root->toSource(), row.expected) << row.action;
    // A second merge of the same chain changes nothing.
    ensurePipelineContains(*action.pipe, chain);
    EXPECT_EQ(tree->root->toSource(), row.expected) << row.action;
  }
}

TEST(EscapersEquivalent, Classes) {
  // The EXPECT_TRUE pairs are what lets an author's html or urlquery stand in for a chain entry.
  EXPECT_TRUE(escapersEquivalent("html", htmlEscaperName(HtmlEscaper::AttrUnquoted)));
  EXPECT_TRUE(
      escapersEquivalent(htmlEscaperName(HtmlEscaper::Rcdata), htmlEscaperName(HtmlEscaper::HtmlText)));
  EXPECT_TRUE(escapersEquivalent("urlquery", htmlEscaperName(HtmlEscaper::UrlNormalizer)));
  EXPECT_FALSE(escapersEquivalent("html", "urlquery"));
  EXPECT_FALSE(escapersEquivalent("html", htmlEscaperName(HtmlEscaper::JsString)));
  // The filter is in a class apart from urlquery, so a chain with UrlFilter and UrlNormalizer
  // still gains the filter before an existing urlquery, while the normalizer is absorbed by it.
  EXPECT_FALSE(escapersEquivalent(htmlEscaperName(HtmlEscaper::UrlFilter), "urlquery"));
}

}  // namespace
}  // namespace tmpl
