#include "template/html/escape_pass.h"

#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/quote.h"
#include "template/html/literal_text.h"
#include "template/html/transitions.h"
#include "template/html/escape_chain.h"
#include "template/exec/exec.h"
#include "template/exec/stack_segments.h"

namespace tmpl {
namespace {

// How much of the caller's stack the pass may use before it continues on
// fresh segments (it may run on a small task stack).
constexpr std::size_t kCallerStackBudget = 16 << 10;

EscapeContext nodeError(const Tree& tree, const Node& node, int line, std::string description) {
  auto err = std::make_shared<EscapeError>();
  err->description = std::move(description);
  err->line = line;
  err->nodePosition = errorContext(tree, node).location;
  return errorContext(std::move(err));
}

// One pass over a set: the escaping work table and the walk that fills it.
//
// Parts of the walk are tentative (a template body escaped under an assumed
// output context, the second run of a range body); every change to the work
// table is logged so that a tentative part can be undone when its result is
// rejected.
class Escaper {
 public:
  explicit Escaper(TemplateSet& set) : set_(set) {}

  // Escapes template `name` invoked in context `c` at `callSite` (of
  // `siteTree`). Returns the output context and sets `usedName` to the name
  // the invocation must use.
  EscapeContext escapeTree(const EscapeContext& c, const Tree& siteTree, const Node& callSite,
                           const std::string& name, int line, std::string& usedName);

  // Applies every edit: derived templates, pipelines, invocations, texts.
  void commit();

 private:
  EscapeContext escape(const EscapeContext& c, Node& node, const Tree& tree);
  EscapeContext escapeHere(const EscapeContext& c, Node& node, const Tree& tree);
  EscapeContext escapeList(EscapeContext c, ListNode* list, const Tree& tree);
  EscapeContext escapeAction(EscapeContext c, ActionNode& action, const Tree& tree);
  EscapeContext escapeBranch(const EscapeContext& c, BranchNode& branch, const Tree& tree);
  EscapeContext escapeInvocation(const EscapeContext& c, TemplateNode& node, const Tree& tree);
  EscapeContext escapeText(const EscapeContext& c, TextNode& node);

  EscapeContext computeOutputContext(const EscapeContext& c, const std::string& name,
                                     const std::shared_ptr<Tree>& tree);
  std::pair<EscapeContext, bool> escapeTemplateBody(const EscapeContext& c, const std::string& name,
                                                    const std::shared_ptr<Tree>& tree);

  std::shared_ptr<Tree> findTree(const std::string& name) const;

  // Sets map[key] = value, logging how to undo it.
  template <class Map, class Key, class Value>
  void record(Map& map, const Key& key, Value value);
  void rollback(std::size_t mark);

  TemplateSet& set_;
  StackBudget stack_{kCallerStackBudget};
  int invocationDepth_ = 0;

  std::unordered_map<std::string, EscapeContext> output_;  // per (derived) name
  std::map<std::string, std::shared_ptr<Tree>> derived_;
  std::unordered_map<std::string, std::size_t> calls_;  // invocations per name, never undone
  std::unordered_map<ActionNode*, std::vector<std::string_view>> actionEdits_;
  std::unordered_map<TemplateNode*, std::string> invocationEdits_;
  std::unordered_map<TextNode*, std::string> textEdits_;
  std::vector<std::function<void()>> undo_;
  std::vector<std::shared_ptr<Tree>> keepAlive_;  // trees the edits point into
};

template <class Map, class Key, class Value>
void Escaper::record(Map& map, const Key& key, Value value) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, std::move(value));
    undo_.push_back([&map, key] { map.erase(key); });
    return;
  }
  auto old = std::move(it->second);
  it->second = std::move(value);
  undo_.push_back([&map, key, old = std::move(old)]() mutable { map[key] = std::move(old); });
}

void Escaper::rollback(std::size_t mark) {
  while (undo_.size() > mark) {
    undo_.back()();
    undo_.pop_back();
  }
}

std::shared_ptr<Tree> Escaper::findTree(const std::string& name) const {
  if (std::shared_ptr<Tree> t = set_.tree(name)) return t;
  auto it = derived_.find(name);
  return it == derived_.end() ? nullptr : it->second;
}

EscapeContext Escaper::escape(const EscapeContext& c, Node& node, const Tree& tree) {
  if (!stack_.low()) return escapeHere(c, node, tree);
  // Deep nesting or long invocation chains go on on a fresh stack segment.
  EscapeContext out;
  bool ran = stack_.onFreshSegment([&] {
    out = escapeHere(c, node, tree);
    return true;
  });
  if (!ran) return errorContext("out of memory for a stack segment");
  return out;
}

EscapeContext Escaper::escapeHere(const EscapeContext& c, Node& node, const Tree& tree) {
  switch (node.type()) {
    case NodeType::List: return escapeList(c, &node.as<ListNode>(), tree);
    case NodeType::Text: return escapeText(c, node.as<TextNode>());
    case NodeType::Action: return escapeAction(c, node.as<ActionNode>(), tree);
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: return escapeBranch(c, node.as<BranchNode>(), tree);
    case NodeType::Template: return escapeInvocation(c, node.as<TemplateNode>(), tree);
    default: return c;  // other kinds never stand in a list
  }
}

EscapeContext Escaper::escapeList(EscapeContext c, ListNode* list, const Tree& tree) {
  if (!list) return c;
  for (NodePtr& n : list->nodes) {
    c = escape(c, *n, tree);
    // The first error is the result.
    if (c.isError()) break;
  }
  return c;
}

EscapeContext Escaper::escapeAction(EscapeContext c, ActionNode& action, const Tree& tree) {
  // A variable declaration prints nothing.
  if (!action.pipe->decl.empty()) return c;
  c = nudge(c);
  std::vector<std::string_view> chain;
  auto add = [&chain](HtmlEscaper fn) { chain.push_back(htmlEscaperName(fn)); };
  switch (c.state) {
    case EscState::Error: return c;
    case EscState::URL:
    case EscState::CSSDqStr:
    case EscState::CSSSqStr:
    case EscState::CSSDqURL:
    case EscState::CSSSqURL:
    case EscState::CSSURL: {
      bool cssString = c.state == EscState::CSSDqStr || c.state == EscState::CSSSqStr;
      switch (c.urlPart) {
        case UrlPart::None: add(HtmlEscaper::UrlFilter); [[fallthrough]];
        case UrlPart::PreQuery: add(cssString ? HtmlEscaper::Css : HtmlEscaper::UrlNormalizer); break;
        case UrlPart::QueryOrFrag: add(HtmlEscaper::UrlEscaper); break;
        case UrlPart::Unknown:
          return nodeError(tree, action, action.line,
                           action.toSource() + " appears in an ambiguous context within a URL");
      }
      break;
    }
    case EscState::JS:
      add(HtmlEscaper::JsValue);
      // A "/" after a value divides.
      c.jsCtx = JsCtx::DivOp;
      break;
    case EscState::JSDqStr:
    case EscState::JSSqStr: add(HtmlEscaper::JsString); break;
    case EscState::JSRegexp: add(HtmlEscaper::JsRegexp); break;
    case EscState::CSS: add(HtmlEscaper::CssValue); break;
    case EscState::Text: add(HtmlEscaper::HtmlText); break;
    case EscState::RCDATA: add(HtmlEscaper::Rcdata); break;
    case EscState::Attr: break;  // the delimiter decides below
    case EscState::AttrName:
    case EscState::Tag:
      c.state = EscState::AttrName;
      add(HtmlEscaper::AttrName);
      break;
    default:  // the comment states
      add(HtmlEscaper::Comment);
      break;
  }
  switch (c.delim) {
    case Delim::None: break;
    case Delim::SpaceOrTagEnd: add(HtmlEscaper::AttrUnquoted); break;
    case Delim::DoubleQuote:
    case Delim::SingleQuote: add(HtmlEscaper::Attr); break;
  }
  record(actionEdits_, &action, std::move(chain));
  return c;
}

EscapeContext Escaper::escapeBranch(const EscapeContext& c, BranchNode& branch, const Tree& tree) {
  std::string_view keyword = branch.keyword();
  auto position = [&] { return errorContext(tree, branch).location; };
  EscapeContext c0 = escapeList(c, branch.list.get(), tree);
  if (branch.type() == NodeType::Range && !c0.isError()) {
    // The body of a range may run again right after itself: a second run
    // from where the first ended must end the same way. Only its context
    // counts; its edits are undone.
    std::size_t mark = undo_.size();
    EscapeContext c1 = escapeList(c0, branch.list.get(), tree);
    rollback(mark);
    c0 = joinContexts(c0, c1, keyword, position);
    if (c0.isError()) {
      auto err = std::make_shared<EscapeError>(*c0.err);
      err->line = branch.line;
      err->description = "on range loop re-entry: " + err->description;
      return errorContext(std::move(err));
    }
  }
  EscapeContext c1 = escapeList(c, branch.elseList.get(), tree);
  return joinContexts(c0, c1, keyword, position);
}

EscapeContext Escaper::escapeInvocation(const EscapeContext& c, TemplateNode& node, const Tree& tree) {
  // An invocation renamed by an earlier pass (its tree is escaped again when
  // another template reaches it) is escaped as the template it names.
  std::string base = node.name.substr(0, node.name.find(kDerivedNameSeparator));
  std::string usedName;
  EscapeContext out = escapeTree(c, tree, node, base, node.line, usedName);
  if (usedName != node.name) record(invocationEdits_, &node, std::move(usedName));
  return out;
}

EscapeContext Escaper::escapeText(const EscapeContext& c, TextNode& node) {
  EscapedText result = escapeTemplateText(c, node.text);
  if (result.changed) record(textEdits_, &node, std::move(result.text));
  return result.context;
}

EscapeContext Escaper::escapeTree(const EscapeContext& c, const Tree& siteTree, const Node& callSite,
                                  const std::string& name, int line, std::string& usedName) {
  const std::string& base = name;
  std::string dname = derivedTemplateName(base, c);
  usedName = dname;
  ++calls_[dname];
  if (auto it = output_.find(dname); it != output_.end()) return it->second;

  std::shared_ptr<Tree> tree = findTree(base);
  if (!tree) {
    if (set_.contains(base)) {
      return nodeError(siteTree, callSite, line,
                       support::quote(base) + " is an incomplete or empty template");
    }
    return nodeError(siteTree, callSite, line, "no such template " + support::quote(base));
  }
  if (dname != base) {
    // Reuse a copy made by an earlier pass or earlier in this one, else copy.
    std::shared_ptr<Tree> copy = findTree(dname);
    if (!copy) {
      copy = std::shared_ptr<Tree>(tree->copy());
      copy->name = dname;
      record(derived_, dname, copy);
    }
    tree = std::move(copy);
  }
  if (invocationDepth_ >= kMaxTemplateDepth) {
    return nodeError(siteTree, callSite, line,
                     "exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
  }
  ++invocationDepth_;
  EscapeContext out = computeOutputContext(c, dname, tree);
  --invocationDepth_;
  // Later invocations in the same context end where this one ends.
  if (!out.isError()) record(output_, dname, out);
  return out;
}

EscapeContext Escaper::computeOutputContext(const EscapeContext& c, const std::string& name,
                                            const std::shared_ptr<Tree>& tree) {
  auto [c1, ok] = escapeTemplateBody(c, name, tree);
  if (ok || c1.isError()) return c1;
  // The body's own recursive invocations were assumed to end where it began;
  // try again assuming they end where the first attempt ended.
  auto [c2, ok2] = escapeTemplateBody(c1, name, tree);
  if (ok2) return c2;
  return nodeError(*tree, *tree->root, 0, "cannot compute output context for template " + name);
}

std::pair<EscapeContext, bool> Escaper::escapeTemplateBody(const EscapeContext& c, const std::string& name,
                                                           const std::shared_ptr<Tree>& tree) {
  keepAlive_.push_back(tree);
  // Recursive invocations take this assumed output context instead of
  // escaping the body again without end.
  record(output_, name, c);
  std::size_t mark = undo_.size();
  std::size_t callsBefore = calls_[name];
  EscapeContext out = escapeList(c, tree->root.get(), *tree);
  // Without recursion the result is exact; with it, it must match the
  // assumption made above.
  bool recursive = calls_[name] != callsBefore;
  bool ok = !out.isError() && (!recursive || out == c);
  if (!ok) rollback(mark);
  return {out, ok};
}

void Escaper::commit() {
  for (auto& [name, tree] : derived_) set_.setTree(name, tree);
  for (auto& [action, chain] : actionEdits_) ensurePipelineContains(*action->pipe, chain);
  for (auto& [node, name] : invocationEdits_) node->name = name;
  for (auto& [node, text] : textEdits_) {
    if (node->text != text) node->text = text;
  }
}

}  // namespace

std::string derivedTemplateName(std::string_view name, const EscapeContext& c) {
  std::string out(name);
  if (c.state == EscState::Text) return out;
  out += kDerivedNameSeparator;
  out += tmpl::name(c.state);
  const EscapeContext start;
  auto add = [&out](std::string_view field) {
    out += '_';
    out += field;
  };
  if (c.delim != start.delim) add(tmpl::name(c.delim));
  if (c.urlPart != start.urlPart) add(tmpl::name(c.urlPart));
  if (c.jsCtx != start.jsCtx) add(tmpl::name(c.jsCtx));
  if (c.attr != start.attr) add(tmpl::name(c.attr));
  if (c.element != start.element) add(tmpl::name(c.element));
  return out;
}

EscapeErrorPtr escapeTemplateInSet(TemplateSet& set, std::string_view name) {
  std::string templateName(name);
  std::shared_ptr<Tree> tree = set.tree(templateName);
  if (!tree) {
    auto e = std::make_shared<EscapeError>();
    e->description = support::quote(templateName) + " is an incomplete or empty template";
    e->templateName = templateName;
    return e;
  }
  Escaper escaper(set);
  std::string usedName;
  EscapeContext c = escaper.escapeTree(EscapeContext{}, *tree, *tree->root, templateName, 0, usedName);
  if (c.isError()) {
    auto named = std::make_shared<EscapeError>(*c.err);
    named->templateName = templateName;
    return named;
  }
  if (c.state != EscState::Text) {
    auto e = std::make_shared<EscapeError>();
    e->description = "ends in a non-text context: " + toString(c);
    e->templateName = templateName;
    return e;
  }
  escaper.commit();
  return nullptr;
}

}  // namespace tmpl
