/*
 * Prints template syntax trees back to source text, copies them deeply and works out where a node
 * stands for error messages. Printing starts at toSource and recurses through appendSource, with
 * every node adding to one shared string. Copying recurses the same way; node kinds that parents
 * hold by concrete type have a typed copy method, and their generic copy just forwards to it. The
 * functions at the end test a tree for blank content and turn byte offsets into line and column.
 */
#include "template/parse/tree.h"

#include <algorithm>

#include "support/quote.h"
#include "support/unicode_space.h"

namespace tmpl {

std::string Node::toSource() const {
  std::string out;
  appendSource(out);
  return out;
}

// --- list

void ListNode::appendSource(std::string& out) const {
  for (const auto& n : nodes) n->appendSource(out);
}

// Returns the concrete type so that branches and Tree can store the result in their typed fields
// without a downcast. Elements are dereferenced unchecked, so the list must hold no null pointers.
std::unique_ptr<ListNode> ListNode::copyList() const {
  auto c = std::make_unique<ListNode>(pos());
  c->nodes.reserve(nodes.size());
  for (const auto& n : nodes) c->nodes.push_back(n->copy());
  return c;
}

NodePtr ListNode::copy() const { return copyList(); }

// --- text

void TextNode::appendSource(std::string& out) const { out += text; }
NodePtr TextNode::copy() const { return std::make_unique<TextNode>(pos(), text); }

// --- variable

void VariableNode::appendSource(std::string& out) const {
  for (size_t i = 0; i < names.size(); ++i) {
    // The first name carries its own "$", so dots go only between names: {"$x", "A", "B"} prints
    // as $x.A.B.
    if (i > 0) out += '.';
    out += names[i];
  }
}

std::unique_ptr<VariableNode> VariableNode::copyVariable() const {
  return std::make_unique<VariableNode>(pos(), names);
}
NodePtr VariableNode::copy() const { return copyVariable(); }

// --- command

void CommandNode::appendSource(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // Without the parentheses, the inner " | " would read as part of the enclosing pipeline: an
    // argument holding a | b must print as (a | b).
    if (args[i]->type() == NodeType::Pipe) {
      out += '(';
      args[i]->appendSource(out);
      out += ')';
    } else {
      args[i]->appendSource(out);
    }
  }
}

std::unique_ptr<CommandNode> CommandNode::copyCommand() const {
  auto c = std::make_unique<CommandNode>(pos());
  c->args.reserve(args.size());
  for (const auto& a : args) c->args.push_back(a->copy());
  return c;
}
NodePtr CommandNode::copy() const { return copyCommand(); }

// --- pipeline

void PipeNode::appendSource(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->appendSource(out);
    }
    out += " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->appendSource(out);
  }
}

// Declarations and commands are cloned too, so appending a command to the copy leaves the original
// pipeline unchanged.
std::unique_ptr<PipeNode> PipeNode::copyPipe() const {
  auto c = std::make_unique<PipeNode>(pos(), line);
  c->decl.reserve(decl.size());
  for (const auto& v : decl) c->decl.push_back(v->copyVariable());
  c->cmds.reserve(cmds.size());
  for (const auto& cmd : cmds) c->cmds.push_back(cmd->copyCommand());
  return c;
}
NodePtr PipeNode::copy() const { return copyPipe(); }

// --- action

void ActionNode::appendSource(std::string& out) const {
  out += "{{";
  pipe->appendSource(out);
  out += "}}";
}

NodePtr ActionNode::copy() const { return std::make_unique<ActionNode>(pos(), line, pipe->copyPipe()); }

// --- if, range, with

std::string_view BranchNode::keyword() const {
  // The constructor accepts any NodeType, and everything but If and Range prints as "with"; a new
  // branch kind needs its own case here.
  switch (type()) {
    case NodeType::If: return "if";
    case NodeType::Range: return "range";
    default: return "with";
  }
}

void BranchNode::appendSource(std::string& out) const {
  out += "{{";
  out += keyword();
  out += ' ';
  pipe->appendSource(out);
  out += "}}";
  list->appendSource(out);
  // Tests for null, not for emptiness: an else list without nodes still prints {{else}}. An if
  // node inside the else list prints nested, with an {{end}} of its own.
  if (elseList) {
    out += "{{else}}";
    elseList->appendSource(out);
  }
  out += "{{end}}";
}

NodePtr BranchNode::copy() const {
  // pipe and list must be set, as they are dereferenced unchecked; only a missing else list is
  // carried over as null.
  return std::make_unique<BranchNode>(type(), pos(), line, pipe->copyPipe(), list->copyList(),
                                      elseList ? elseList->copyList() : nullptr);
}

// --- template invocation

void TemplateNode::appendSource(std::string& out) const {
  out += "{{template ";
  // The name is stored decoded, so it has to be quoted again to form valid source.
  support::appendQuoted(out, name);
  if (pipe) {
    out += ' ';
    pipe->appendSource(out);
  }
  out += "}}";
}

NodePtr TemplateNode::copy() const {
  return std::make_unique<TemplateNode>(pos(), line, name, pipe ? pipe->copyPipe() : nullptr);
}

// --- field

void FieldNode::appendSource(std::string& out) const {
  for (const auto& n : names) {
    // Unlike a variable, a field has a dot before its first name too: {"A", "B"} prints as .A.B.
    out += '.';
    out += n;
  }
}
NodePtr FieldNode::copy() const { return std::make_unique<FieldNode>(pos(), names); }

// --- literals

void DotNode::appendSource(std::string& out) const { out += '.'; }
NodePtr DotNode::copy() const { return std::make_unique<DotNode>(pos()); }

void NilNode::appendSource(std::string& out) const { out += "nil"; }
NodePtr NilNode::copy() const { return std::make_unique<NilNode>(pos()); }

void BoolNode::appendSource(std::string& out) const { out += value ? "true" : "false"; }
NodePtr BoolNode::copy() const { return std::make_unique<BoolNode>(pos(), value); }

void NumberNode::appendSource(std::string& out) const { out += text; }
NodePtr NumberNode::copy() const {
  // The constructor takes only the text, so each flag and value is carried over by hand; a field
  // added to NumberNode must be added here as well.
  auto c = std::make_unique<NumberNode>(pos(), text);
  c->isInt = isInt;
  c->isUint = isUint;
  c->isFloat = isFloat;
  c->isComplex = isComplex;
  c->int64Value = int64Value;
  c->uint64Value = uint64Value;
  c->float64Value = float64Value;
  c->complexValue = complexValue;
  return c;
}

// Prints the literal as written, so changing text alone does not show in the source form.
void StringNode::appendSource(std::string& out) const { out += quoted; }
NodePtr StringNode::copy() const { return std::make_unique<StringNode>(pos(), quoted, text); }

void IdentifierNode::appendSource(std::string& out) const { out += name; }
NodePtr IdentifierNode::copy() const { return std::make_unique<IdentifierNode>(pos(), name); }

// --- chain

void ChainNode::appendSource(std::string& out) const {
  // Parentheses keep the fields attached to the whole pipeline: (a | b).C would otherwise print as
  // a | b.C, where .C belongs to b alone.
  if (node->type() == NodeType::Pipe) {
    out += '(';
    node->appendSource(out);
    out += ')';
  } else {
    node->appendSource(out);
  }
  for (const auto& f : fields) {
    out += '.';
    out += f;
  }
}

NodePtr ChainNode::copy() const {
  auto c = std::make_unique<ChainNode>(pos(), node->copy());
  c->fields = fields;
  return c;
}

// --- tree

std::unique_ptr<Tree> Tree::copy() const {
  auto c = std::make_unique<Tree>();
  c->name = name;
  c->sourceName = sourceName;
  // Copies the shared pointer, not the characters, so offsets in the copied nodes still refer to
  // the same source text.
  c->text = text;
  if (root) c->root = root->copyList();
  return c;
}

namespace {

bool isAllSpace(std::string_view s) {
  while (!s.empty()) {
    int size = 0;
    char32_t r = support::decodeRune(s, size);
    if (r == 0xFFFD && size == 1) return false;  // invalid byte or U+FFFD itself
    if (!support::isUnicodeSpace(r)) return false;
    s.remove_prefix(static_cast<size_t>(size));
  }
  return true;
}

}  // namespace

// Recurses through nested lists, and a list without nodes counts as empty. Any other node kind
// makes the tree non-empty, even if it would print nothing when executed.
bool isEmptyTree(const Node* node) {
  if (node == nullptr) return true;
  switch (node->type()) {
    case NodeType::List:
      return std::all_of(node->as<ListNode>().nodes.begin(), node->as<ListNode>().nodes.end(),
                         [](const NodePtr& n) { return isEmptyTree(n.get()); });
    case NodeType::Text: return isAllSpace(node->as<TextNode>().text);
    default: return false;
  }
}

int lineOf(std::string_view text, Pos pos) {
  // Offsets past the end are clamped to it, which keeps the iterator range below valid.
  pos = std::min(pos, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

ErrorContext errorContext(const Tree& tree, const Node& node) {
  std::string_view text = tree.text ? std::string_view(*tree.text) : std::string_view();
  Pos pos = std::min(node.pos(), text.size());
  std::string_view before = text.substr(0, pos);
  size_t lastNewline = before.rfind('\n');
  // With text "ab\ncd" and pos 4, the last newline is at 2, so col is 4 - 3 = 1 and the location
  // ends in ":2:1". On the first line there is no newline before pos, and pos itself is the
  // column.
  size_t col = lastNewline == std::string_view::npos ? pos : pos - (lastNewline + 1);
  ErrorContext ec;
  ec.location = tree.sourceName;
  ec.location += ':';
  ec.location += std::to_string(lineOf(text, pos));
  ec.location += ':';
  ec.location += std::to_string(col);
  ec.context = node.toSource();
  // The limit counts bytes and excludes the dots, so a shortened context is 23 bytes long.
  if (ec.context.size() > 20) {
    ec.context.resize(20);
    ec.context += "...";
  }
  return ec;
}

}  // namespace tmpl
