// The escaping pass of the HTML mode over parsed templates.
//
// The input is a template text (defines and blocks included); its own
// template is escaped with everything it reaches. Invariants:
// - a failed pass reports an error of the HTML layer or of the template
//   layer and changes nothing: every template keeps its source form;
// - the pass is deterministic: a second set parsed from the same text ends
//   with the same templates and source forms;
// - after a successful pass every tree's source form, escaper calls
//   included, still parses, unless its literal text itself forms a "{{"
//   (see template_source.h);
// - after a successful pass, the compiled form and the tree walk of every
//   template write the same bytes and end with the same error.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "template_exec_check.h"
#include "template_source.h"
#include "template/html/escape_pass.h"
#include "template/html/escapers.h"
#include "template/parse/parser.h"
#include "template/parse/template_set.h"

namespace {

constexpr std::string_view kName = "page";

struct Source {
  std::string name;
  std::string text;  // the source form, or "<no tree>"
  bool readsBack = false;
  friend bool operator==(const Source&, const Source&) = default;
};
using Sources = std::vector<Source>;

Sources sourcesOf(const tmpl::TemplateSet& set) {
  Sources out;
  for (const tmpl::TemplateEntry& e : set.templates()) {
    if (!e.tree) {
      out.push_back({e.name, "<no tree>", false});
      continue;
    }
    out.push_back({e.name, e.tree->root->toSource(), fuzz::textsReadBackAsText(e.tree->root.get())});
  }
  return out;
}

struct Outcome {
  bool ok = false;
  std::string error;
  Sources before;
  Sources after;
};

bool escape(std::string_view text, Outcome& o, bool checkExecution = false) {
  tmpl::TemplateSet set{std::string(kName)};
  if (!set.parse(text).ok()) return false;
  o.before = sourcesOf(set);
  tmpl::EscapeErrorPtr err = tmpl::escapeTemplateInSet(set, kName);
  o.ok = err == nullptr;
  if (err) o.error = err->text();
  o.after = sourcesOf(set);
  if (o.ok && checkExecution) fuzz::checkCompiledMatchesTreeWalk(set, &tmpl::htmlEscaperFunctions());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  Outcome first;
  if (!escape(text, first, true)) return 0;
  Outcome second;
  FUZZ_CHECK(escape(text, second));
  FUZZ_CHECK(first.ok == second.ok);
  FUZZ_CHECK_MSG(first.error == second.error, first.error + "\n  then " + second.error);
  FUZZ_CHECK(first.after == second.after);

  if (!first.ok) {
    FUZZ_CHECK_MSG(first.error.starts_with("htmlmode") || first.error.starts_with("template: "), first.error);
    FUZZ_CHECK(first.after == first.before);
    return 0;
  }
  const tmpl::FunctionNamePredicate escapers = [](std::string_view name) {
    return tmpl::isReservedHtmlEscaperName(name);
  };
  for (const Source& s : first.after) {
    if (!s.readsBack) continue;
    auto again = tmpl::parseTemplateText(s.name, s.text, &escapers);
    FUZZ_CHECK_MSG(again.ok(), s.name + ": " + s.text + "\n  " + (again.ok() ? "" : again.error().text()));
  }
  return 0;
}
