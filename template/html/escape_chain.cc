#include "template/html/escape_chain.h"

#include <memory>
#include <string>
#include <variant>

namespace tmpl {
namespace {

const IdentifierNode* headIdentifier(const CommandNode& cmd) {
  if (cmd.args.empty() || cmd.args[0]->type() != NodeType::Identifier) return nullptr;
  return &cmd.args[0]->as<IdentifierNode>();
}

// The class name of an escaper that the author may have written as a
// built-in, or the name itself.
std::string_view equivalenceClass(std::string_view fn) {
  if (fn == htmlEscaperName(HtmlEscaper::HtmlText) || fn == htmlEscaperName(HtmlEscaper::Rcdata) ||
      fn == htmlEscaperName(HtmlEscaper::Attr) || fn == htmlEscaperName(HtmlEscaper::AttrUnquoted)) {
    return "html";
  }
  if (fn == htmlEscaperName(HtmlEscaper::UrlEscaper) || fn == htmlEscaperName(HtmlEscaper::UrlNormalizer)) {
    return "urlquery";
  }
  return fn;
}

}  // namespace

bool escapersEquivalent(std::string_view a, std::string_view b) {
  return equivalenceClass(a) == equivalenceClass(b);
}

bool isRedundantAfter(std::string_view last, std::string_view next) {
  if (last == htmlEscaperName(HtmlEscaper::Comment)) {
    return next == htmlEscaperName(HtmlEscaper::Attr) || next == htmlEscaperName(HtmlEscaper::AttrUnquoted) ||
           next == htmlEscaperName(HtmlEscaper::HtmlText);
  }
  if (last == htmlEscaperName(HtmlEscaper::Css) || last == htmlEscaperName(HtmlEscaper::JsRegexp) ||
      last == htmlEscaperName(HtmlEscaper::JsString)) {
    return next == htmlEscaperName(HtmlEscaper::Attr);
  }
  if (last == htmlEscaperName(HtmlEscaper::UrlEscaper)) {
    return next == htmlEscaperName(HtmlEscaper::UrlNormalizer);
  }
  return false;
}

void ensurePipelineContains(PipeNode& pipe, const std::vector<std::string_view>& chain) {
  if (chain.empty()) return;
  auto& cmds = pipe.cmds;
  // The trailing run of commands that call a function by name.
  size_t runStart = cmds.size();
  while (runStart > 0 && headIdentifier(*cmds[runStart - 1])) --runStart;

  // Already escaped: the run holds the whole chain in order.
  size_t matched = 0;
  for (size_t i = runStart; i < cmds.size() && matched < chain.size(); ++i) {
    if (escapersEquivalent(chain[matched], headIdentifier(*cmds[i])->name)) ++matched;
  }
  if (matched == chain.size()) return;

  // Plan the new run first: an existing command (by index) or a new call,
  // placed where the command it precedes stands (or the pipeline, at the end).
  struct NewCall {
    std::string_view fn;
    Pos pos;
  };
  using Step = std::variant<size_t, NewCall>;
  std::vector<Step> plan;
  std::string_view lastName;  // the function the plan calls last, "" if none
  auto place = [&](Step step, std::string_view fn) {
    if (!lastName.empty() && isRedundantAfter(lastName, fn)) return;
    plan.push_back(step);
    lastName = fn;
  };
  size_t next = 0;  // chain[next:] is still to be placed
  for (size_t i = runStart; i < cmds.size(); ++i) {
    std::string_view fn = headIdentifier(*cmds[i])->name;
    Pos pos = cmds[i]->args[0]->pos();
    for (size_t k = next; k < chain.size(); ++k) {
      if (escapersEquivalent(fn, chain[k])) {
        for (size_t m = next; m < k; ++m) place(NewCall{chain[m], pos}, chain[m]);
        next = k + 1;
        break;
      }
    }
    place(i, fn);
  }
  for (size_t m = next; m < chain.size(); ++m) place(NewCall{chain[m], pipe.pos()}, chain[m]);

  // Nothing to do when the plan keeps the run as it is; the tree may then be
  // in use by executions on other threads and must not be touched.
  bool unchanged = plan.size() == cmds.size() - runStart;
  for (size_t p = 0; unchanged && p < plan.size(); ++p) {
    const size_t* index = std::get_if<size_t>(&plan[p]);
    unchanged = index && *index == runStart + p;
  }
  if (unchanged) return;

  std::vector<std::unique_ptr<CommandNode>> rebuilt;
  rebuilt.reserve(runStart + plan.size());
  for (size_t i = 0; i < runStart; ++i) rebuilt.push_back(std::move(cmds[i]));
  for (const Step& step : plan) {
    if (const size_t* index = std::get_if<size_t>(&step)) {
      rebuilt.push_back(std::move(cmds[*index]));
    } else {
      const NewCall& call = std::get<NewCall>(step);
      auto cmd = std::make_unique<CommandNode>(call.pos);
      cmd->args.push_back(std::make_unique<IdentifierNode>(call.pos, std::string(call.fn)));
      rebuilt.push_back(std::move(cmd));
    }
  }
  cmds = std::move(rebuilt);
}

}  // namespace tmpl
