/*
 * Picks escapers for the values an HTML template prints, judged by the place where each value
 * stands, and rewrites the template set accordingly. A walk carries an EscapeContext through text,
 * actions, branches and invocations; each step takes the context before a node and returns the one
 * after it, or an error context that ends the walk. On the way, changes are only noted in a table
 * of edits. They reach the trees in commit, which runs after the whole walk succeeded and ended in
 * plain text, so a failed pass leaves the set as it was.
 */
#include "template/escaper.h"

#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/quote.h"
#include "template/escape_text.h"
#include "template/escape_transition.h"
#include "template/escaper_chain.h"
#include "template/exec.h"
#include "template/stack_segments.h"

namespace tmpl {
namespace {

std::string nodeLocation(const Tree& tree, const Node& node) {
  return errorContext(tree, node).location;
}

EscapeContext nodeError(const Tree& tree, const Node& node, int line, std::string description) {
  auto err = std::make_shared<EscapeError>();
  err->description = std::move(description);
  err->line = line;
  err->nodePosition = nodeLocation(tree, node);
  return errorContext(std::move(err));
}

}  // namespace

namespace {

// How much of the caller's stack the pass may use before it continues on
// fresh segments (it may run on a small task stack).
constexpr std::size_t kCallerStackBudget = 16 << 10;

// What every escaper of one pass shares: the stack budget of the walk and
// the depth of nested template invocations.
struct PassLimits {
  StackBudget stack{kCallerStackBudget};
  // Counted across parent and child escapers, since they hold the same PassLimits by reference.
  int invocationDepth = 0;
};

// One pass over a set: the work table and the walk that fills it.
class Escaper {
 public:
  Escaper(TemplateSet& set, PassLimits& limits) : set_(set), limits_(limits) {}

  // Escapes the template `name` invoked from `c`; `callSite` (with its tree)
  // is the node blamed when the template is missing. Returns the output
  // context and sets `usedName` to the name the invocation must use.
  EscapeContext escapeTree(const EscapeContext& c, const Tree& siteTree, const Node& callSite,
                           const std::string& name, int line, std::string& usedName);

  // Call it only when the walk gave no error: a failed walk can leave edits from the nodes before
  // the failure in edits_.
  void commit();

 private:
  // Pending changes keyed by node address. A node visited again overwrites its entry, so the
  // latest accepted visit decides what commit writes.
  struct Edits {
    std::unordered_map<ActionNode*, std::vector<std::string_view>> actions;
    std::unordered_map<TemplateNode*, std::string> invocations;
    std::unordered_map<TextNode*, std::string> texts;
  };

  // A child tries out a body without touching this escaper's tables. It knows the output contexts
  // recorded so far but starts with empty called_ and edits_, so called_ later shows just the
  // names invoked during the trial.
  Escaper makeChild() const {
    Escaper child(set_, limits_);
    child.output_ = output_;
    return child;
  }
  void absorb(Escaper&& child);

  EscapeContext escape(EscapeContext c, Node& node, const Tree& tree);
  EscapeContext escapeHere(EscapeContext c, Node& node, const Tree& tree);
  EscapeContext escapeList(EscapeContext c, ListNode* list, const Tree& tree);
  EscapeContext escapeAction(EscapeContext c, ActionNode& action, const Tree& tree);
  EscapeContext escapeBranch(const EscapeContext& c, BranchNode& branch, const Tree& tree);
  EscapeContext escapeInvocation(const EscapeContext& c, TemplateNode& node, const Tree& tree);
  EscapeContext escapeText(const EscapeContext& c, TextNode& node);

  EscapeContext computeOutputContext(const EscapeContext& c, const std::string& name,
                                     const std::shared_ptr<Tree>& tree);
  std::pair<EscapeContext, bool> escapeTemplateBody(const EscapeContext& c,
                                                    const std::string& name,
                                                    const std::shared_ptr<Tree>& tree);
  using Filter = std::function<bool(const Escaper&, const EscapeContext&)>;
  std::pair<EscapeContext, bool> escapeListConditionally(const EscapeContext& c, ListNode* list,
                                                         const Tree& tree, const Filter& filter);

  std::shared_ptr<Tree> findTree(const std::string& name) const;

  TemplateSet& set_;
  PassLimits& limits_;
  std::map<std::string, EscapeContext> output_;  // output context per (derived) name
  std::map<std::string, std::shared_ptr<Tree>> derived_;
  std::set<std::string> called_;
  std::vector<std::shared_ptr<Tree>> keepAlive_;  // trees whose nodes the edits point into
  Edits edits_;
};

std::shared_ptr<Tree> Escaper::findTree(const std::string& name) const {
  // The set comes first: commit stores derived copies there, so a later pass finds them again.
  if (std::shared_ptr<Tree> t = set_.tree(name)) return t;
  auto it = derived_.find(name);
  return it == derived_.end() ? nullptr : it->second;
}

// The child's entries win over existing ones, as they come from the later, accepted run.
void Escaper::absorb(Escaper&& child) {
  for (auto& [k, v] : child.output_) output_[k] = v;
  for (auto& [k, v] : child.derived_) derived_[k] = v;
  called_.insert(child.called_.begin(), child.called_.end());
  for (auto& t : child.keepAlive_) keepAlive_.push_back(std::move(t));
  for (auto& [k, v] : child.edits_.actions) edits_.actions[k] = std::move(v);
  for (auto& [k, v] : child.edits_.invocations) edits_.invocations[k] = std::move(v);
  for (auto& [k, v] : child.edits_.texts) edits_.texts[k] = std::move(v);
}

EscapeContext Escaper::escape(EscapeContext c, Node& node, const Tree& tree) {
  if (!limits_.stack.low()) return escapeHere(c, node, tree);
  // Deep nesting or long invocation chains go on on a fresh stack segment.
  EscapeContext out;
  bool ran = limits_.stack.onFreshSegment([&] {
    out = escapeHere(c, node, tree);
    return true;
  });
  if (!ran) return errorContext("out of memory for a stack segment");
  return out;
}

EscapeContext Escaper::escapeHere(EscapeContext c, Node& node, const Tree& tree) {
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
  // A missing list, such as the else of an if without one, leaves the context unchanged.
  if (!list) return c;
  for (NodePtr& n : list->nodes) {
    c = escape(c, *n, tree);
    // Every later node keeps an error context as it is, so stop early.
    if (c.isError()) break;
  }
  return c;
}

EscapeContext Escaper::escapeAction(EscapeContext c, ActionNode& action, const Tree& tree) {
  // A variable declaration prints nothing.
  if (!action.pipe->decl.empty()) return c;
  c = nudge(c);
  std::vector<std::string_view> chain;
  switch (c.state) {
    case EscState::Error:
      return c;
    case EscState::URL:
    case EscState::CSSDqStr:
    case EscState::CSSSqStr:
    case EscState::CSSDqURL:
    case EscState::CSSSqURL:
    case EscState::CSSURL: {
      bool cssString = c.state == EscState::CSSDqStr || c.state == EscState::CSSSqStr;
      // Example: a value at the start of a double-quoted URL attribute has state URL, part None
      // and delimiter DoubleQuote, so its chain becomes UrlFilter, UrlNormalizer, Attr. In
      // PreQuery the filter is left out, and in QueryOrFrag UrlEscaper replaces both.
      switch (c.urlPart) {
        case UrlPart::None:
          chain.push_back(htmlEscaperName(HtmlEscaper::UrlFilter));
          [[fallthrough]];
        case UrlPart::PreQuery:
          chain.push_back(htmlEscaperName(cssString ? HtmlEscaper::Css : HtmlEscaper::UrlNormalizer));
          break;
        case UrlPart::QueryOrFrag:
          chain.push_back(htmlEscaperName(HtmlEscaper::UrlEscaper));
          break;
        case UrlPart::Unknown:
          return nodeError(tree, action, action.line,
                           action.toSource() + " appears in an ambiguous context within a URL");
      }
      break;
    }
    case EscState::JS:
      chain.push_back(htmlEscaperName(HtmlEscaper::JsValue));
      // A "/" after a value divides.
      c.jsCtx = JsCtx::DivOp;
      break;
    case EscState::JSDqStr:
    case EscState::JSSqStr:
      chain.push_back(htmlEscaperName(HtmlEscaper::JsString));
      break;
    case EscState::JSRegexp:
      chain.push_back(htmlEscaperName(HtmlEscaper::JsRegexp));
      break;
    case EscState::CSS:
      chain.push_back(htmlEscaperName(HtmlEscaper::CssValue));
      break;
    case EscState::Text:
      chain.push_back(htmlEscaperName(HtmlEscaper::HtmlText));
      break;
    case EscState::RCDATA:
      chain.push_back(htmlEscaperName(HtmlEscaper::Rcdata));
      break;
    case EscState::Attr:
      break;  // the delimiter decides below
    case EscState::AttrName:
    case EscState::Tag:
      // The printed text becomes part of an attribute name, so what follows continues in that
      // name.
      c.state = EscState::AttrName;
      chain.push_back(htmlEscaperName(HtmlEscaper::AttrName));
      break;
    default:  // the comment states
      chain.push_back(htmlEscaperName(HtmlEscaper::Comment));
      break;
  }
  // The attribute escaper goes last, because it must encode the output of the escapers before it:
  // a browser undoes the HTML level first and reads the URL, script or style inside after that.
  switch (c.delim) {
    case Delim::None:
      break;
    case Delim::SpaceOrTagEnd:
      chain.push_back(htmlEscaperName(HtmlEscaper::AttrUnquoted));
      break;
    case Delim::DoubleQuote:
    case Delim::SingleQuote:
      chain.push_back(htmlEscaperName(HtmlEscaper::Attr));
      break;
  }
  edits_.actions[&action] = std::move(chain);
  return c;
}

EscapeContext Escaper::escapeBranch(const EscapeContext& c, BranchNode& branch, const Tree& tree) {
  std::string_view keyword = branch.keyword();
  std::string location = nodeLocation(tree, branch);
  EscapeContext c0 = escapeList(c, branch.list.get(), tree);
  if (branch.type() == NodeType::Range && !c0.isError()) {
    // The body of a range may run again right after itself: it must end in
    // a context from which a second run ends the same way.
    auto [c1, ignored] = escapeListConditionally(c0, branch.list.get(), tree, nullptr);
    // The null filter made the second run's child be dropped, so just its end context counts here
    // and the edits of the first run stand.
    c0 = joinContexts(c0, c1, keyword, location);
    if (c0.isError()) {
      // Copied to add the range's line and the prefix, so the error held by c0 is not changed.
      auto err = std::make_shared<EscapeError>(*c0.err);
      err->line = branch.line;
      err->description = "on range loop re-entry: " + err->description;
      return errorContext(std::move(err));
    }
  }
  // Starts from c, not c0, as the else list runs instead of the body. Without an else the list is
  // null and c1 equals c, so the body's end is joined with the context in front of the branch.
  EscapeContext c1 = escapeList(c, branch.elseList.get(), tree);
  return joinContexts(c0, c1, keyword, location);
}

EscapeContext Escaper::escapeInvocation(const EscapeContext& c, TemplateNode& node,
                                        const Tree& tree) {
  std::string usedName;
  EscapeContext out = escapeTree(c, tree, node, node.name, node.line, usedName);
  // The node must name the derived copy, as that is the tree whose edits fit this context; in a
  // Text context the name is unchanged and no edit is needed.
  if (usedName != node.name) edits_.invocations[&node] = std::move(usedName);
  return out;
}

EscapeContext Escaper::escapeText(const EscapeContext& c, TextNode& node) {
  EscapedText result = escapeTemplateText(c, node.text);
  if (result.changed) edits_.texts[&node] = std::move(result.text);
  return result.context;
}

// Derives a name from the context, so one template invoked from two different contexts can get two
// separately escaped trees, and answers repeated invocations from output_. Failed lookups are
// reported at the call site.
EscapeContext Escaper::escapeTree(const EscapeContext& c, const Tree& siteTree,
                                  const Node& callSite, const std::string& name, int line,
                                  std::string& usedName) {
  std::string dname = derivedTemplateName(name, c);
  usedName = dname;
  // Recorded before the lookup below returns early; otherwise a recursive invocation would leave
  // no trace, and escapeTemplateBody would take an assumed context for a proven one.
  called_.insert(dname);
  if (auto it = output_.find(dname); it != output_.end()) return it->second;

  std::shared_ptr<Tree> tree = findTree(name);
  if (!tree) {
    if (set_.contains(name)) {
      return nodeError(siteTree, callSite, line,
                       support::quote(name) + " is an incomplete or empty template");
    }
    return nodeError(siteTree, callSite, line, "no such template " + support::quote(name));
  }
  if (dname != name) {
    // Reuse a copy made by an earlier pass or earlier in this one, else copy.
    std::shared_ptr<Tree> copy = findTree(dname);
    // The original tree is not reused for another context, since its nodes can hold just one set
    // of escapers, and invocations from plain text use it.
    if (!copy) {
      copy = std::shared_ptr<Tree>(tree->copy());
      copy->name = dname;
      derived_[dname] = copy;
    }
    tree = std::move(copy);
  }
  // Tested before counting, so kMaxTemplateDepth nested invocations pass and the next one fails. A
  // self-invocation in the same context does not get this far: output_ already answers it.
  if (limits_.invocationDepth >= kMaxTemplateDepth) {
    return nodeError(siteTree, callSite, line,
                     "exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
  }
  ++limits_.invocationDepth;
  EscapeContext out = computeOutputContext(c, dname, tree);
  --limits_.invocationDepth;
  return out;
}

EscapeContext Escaper::computeOutputContext(const EscapeContext& c, const std::string& name,
                                            const std::shared_ptr<Tree>& tree) {
  // Example: a body that invokes itself starts in A and is assumed to end in A, but ends in B. The
  // first attempt is rejected; the second starts from B with B assumed, and is accepted if it ends
  // in B.
  auto [c1, ok] = escapeTemplateBody(c, name, tree);
  if (ok) return c1;
  if (c1.isError()) return c1;
  // The body's own recursive invocations were assumed to end where it began;
  // try again assuming they end where the first attempt ended.
  auto [c2, ok2] = escapeTemplateBody(c1, name, tree);
  if (ok2) return c2;
  return nodeError(*tree, *tree->root, 0, "cannot compute output context for template " + name);
}

std::pair<EscapeContext, bool> Escaper::escapeTemplateBody(const EscapeContext& c,
                                                           const std::string& name,
                                                           const std::shared_ptr<Tree>& tree) {
  keepAlive_.push_back(tree);
  // Recursive invocations take this assumed output context instead of
  // escaping the body again without end.
  output_[name] = c;
  // Both captures are references, which holds because the filter is used only within this call.
  Filter filter = [&c, &name](const Escaper& child, const EscapeContext& c1) {
    if (c1.isError()) return false;
    // Without recursion the result is exact; with it, it must match the
    // assumption made above.
    if (!child.called_.contains(name)) return true;
    return c1 == c;
  };
  return escapeListConditionally(c, tree->root.get(), *tree, filter);
}

std::pair<EscapeContext, bool> Escaper::escapeListConditionally(const EscapeContext& c,
                                                                ListNode* list, const Tree& tree,
                                                                const Filter& filter) {
  // Everything the run notes goes into the child; unless the filter accepts it, that vanishes with
  // the child and just the end context is returned.
  Escaper child = makeChild();
  EscapeContext out = child.escapeList(c, list, tree);
  bool ok = filter && filter(child, out);
  if (ok) absorb(std::move(child));
  return {out, ok};
}

void Escaper::commit() {
  for (auto& [name, tree] : derived_) set_.setTree(name, tree);
  for (auto& [action, chain] : edits_.actions) ensurePipelineContains(*action->pipe, chain);
  for (auto& [node, name] : edits_.invocations) node->name = name;
  for (auto& [node, text] : edits_.texts) node->text = text;
  derived_.clear();
  edits_ = Edits{};
}

}  // namespace

std::string derivedTemplateName(std::string_view name, const EscapeContext& c) {
  std::string out(name);
  // Plain text is the default context: the template keeps its name and is escaped in place.
  if (c.state == EscState::Text) return out;
  out += kDerivedNameSeparator;
  out += tmpl::name(c.state);
  const EscapeContext start;
  auto add = [&out](std::string_view field) {
    out += '_';
    out += field;
  };
  // Only fields that differ from a fresh context are added, in this fixed order, so equal contexts
  // give equal names. A context differing in delim and attr yields name, separator, state, _delim,
  // _attr.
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
  PassLimits limits;
  Escaper escaper(set, limits);
  std::string usedName;
  EscapeContext c;
  if (tree) {
    c = escaper.escapeTree(EscapeContext{}, *tree, *tree->root, templateName, 0, usedName);
  } else {
    c = errorContext(support::quote(templateName) + " is an incomplete or empty template");
  }
  EscapeErrorPtr err;
  if (c.isError()) {
    auto named = std::make_shared<EscapeError>(*c.err);
    named->templateName = templateName;
    err = std::move(named);
  } else if (c.state != EscState::Text) {
    // A template run on its own must end in plain text; ending inside a tag, attribute or script
    // means something was left unclosed.
    auto e = std::make_shared<EscapeError>();
    e->description = "ends in a non-text context: " + toString(c);
    e->templateName = templateName;
    err = std::move(e);
  }
  // Returning before commit is what keeps the set unchanged after a failure.
  if (err) return err;
  escaper.commit();
  return nullptr;
}

}  // namespace tmpl
