// The template lexer and parser over arbitrary text.
//
// Invariants:
// - a failure is one message "template: fuzz:LINE: ..." whose line lies
//   within the text;
// - every tree's source form parses again, as a text of its own, into a tree
//   with the same source form (the form is what messages print, so it must
//   say exactly what was parsed), unless its literal text itself forms a
//   "{{" (see template_source.h);
// - a deep copy of a tree has the same source form;
// - executing the parsed set, its compiled form and its tree walk write the
//   same bytes and end with the same error.
#include <algorithm>
#include <charconv>
#include <string>

#include "fuzz_check.h"
#include "template_exec_check.h"
#include "template_source.h"
#include "template/parse/parser.h"
#include "template/parse/template_set.h"
#include "template/parse/tree.h"

namespace {

constexpr std::string_view kName = "fuzz";

void checkErrorLine(std::string_view text, const std::string& message) {
  constexpr std::string_view kPrefix = "template: fuzz:";
  FUZZ_CHECK_MSG(message.starts_with(kPrefix), message);
  std::string_view rest = std::string_view(message).substr(kPrefix.size());
  int line = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  FUZZ_CHECK_MSG(ec == std::errc() && end < rest.data() + rest.size() && *end == ':', message);
  const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  FUZZ_CHECK_MSG(line >= 1 && line <= lines, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto trees = tmpl::parseTemplateText(kName, text);
  if (!trees.ok()) {
    checkErrorLine(text, trees.error().text());
    return 0;
  }
  for (const auto& tree : trees.value()) {
    FUZZ_CHECK(tree->root != nullptr);
    const std::string source = tree->root->toSource();
    FUZZ_CHECK_MSG(tree->copy()->root->toSource() == source, source);
    if (!fuzz::textsReadBackAsText(tree->root.get())) continue;
    auto again = tmpl::parseTemplateText(kName, source);
    FUZZ_CHECK_MSG(again.ok(), source + "\n  " + (again.ok() ? "" : again.error().text()));
    const tmpl::Tree* top = nullptr;
    for (const auto& t : again.value()) {
      if (t->name == kName) top = t.get();
    }
    FUZZ_CHECK(top != nullptr);
    FUZZ_CHECK_MSG(top->root->toSource() == source, source + "\n  became " + top->root->toSource());
  }
  tmpl::TemplateSet set{std::string(kName)};
  FUZZ_CHECK(set.parse(text).ok());
  fuzz::checkCompiledMatchesTreeWalk(set, nullptr);
  return 0;
}
