// Parse trees of templates: the node kinds, their source forms, deep copies,
// and the error position of a node ("source:line:col").
//
// Nodes are plain mutable records owned through std::unique_ptr by their
// parent. The escaping pass of the HTML mode edits trees in place (appends
// commands to pipelines, replaces text bytes, renames invocations) and copies
// whole bodies, so every node can be copied deeply with copy().
//
// Nesting (parenthesized pipelines, if/range/with/block bodies and else-if
// chains) is bounded by kMaxNestingDepth when parsing, so the recursive walks
// here (source form, copy, destruction) and in execution stay shallow.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

// Byte offset of a node in the source text of its tree.
using Pos = std::size_t;

// Parsing refuses input that nests deeper than this (parentheses plus
// control blocks), so no tree is deeper.
inline constexpr int kMaxNestingDepth = 100;

enum class NodeType {
  List,
  Text,
  Action,
  If,
  Range,
  With,
  Template,  // {{template "name" pipeline}}
  Pipe,      // declarations and commands
  Command,   // operands
  Field,     // .A.B
  Variable,  // $x.A.B
  Dot,       // .
  Nil,       // nil
  Bool,      // true, false
  Number,
  String,
  Identifier,  // a function name
  Chain,       // (pipeline).A.B or function.A.B
};

class Node;
using NodePtr = std::unique_ptr<Node>;

class Node {
 public:
  Node(NodeType type, Pos pos) : type_(type), pos_(pos) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeType type() const { return type_; }
  Pos pos() const { return pos_; }
  void setPos(Pos pos) { pos_ = pos; }

  // The source form used in messages (see each kind).
  std::string toSource() const;
  virtual void appendSource(std::string& out) const = 0;

  // A deep copy of this node and everything below it.
  virtual NodePtr copy() const = 0;

  // Downcast; the caller has checked type().
  template <class T>
  T& as() {
    return static_cast<T&>(*this);
  }
  template <class T>
  const T& as() const {
    return static_cast<const T&>(*this);
  }

 private:
  NodeType type_;
  Pos pos_;
};

class PipeNode;

// Source form: the concatenation of its nodes.
class ListNode final : public Node {
 public:
  explicit ListNode(Pos pos) : Node(NodeType::List, pos) {}
  std::vector<NodePtr> nodes;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
  std::unique_ptr<ListNode> copyList() const;
};

// Literal bytes, written unchanged. Source form: the bytes.
class TextNode final : public Node {
 public:
  TextNode(Pos pos, std::string text) : Node(NodeType::Text, pos), text(std::move(text)) {}
  std::string text;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// One variable: names[0] is "$" or "$x", the rest are field names.
// Source form: the names joined by ".".
class VariableNode final : public Node {
 public:
  VariableNode(Pos pos, std::vector<std::string> names)
      : Node(NodeType::Variable, pos), names(std::move(names)) {}
  std::vector<std::string> names;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
  std::unique_ptr<VariableNode> copyVariable() const;
};

// Operands of one command; args[0] is the head. Source form: operands
// joined by single blanks, a pipeline operand in parentheses.
class CommandNode final : public Node {
 public:
  explicit CommandNode(Pos pos) : Node(NodeType::Command, pos) {}
  std::vector<NodePtr> args;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
  std::unique_ptr<CommandNode> copyCommand() const;
};

// Declarations then commands. Source form: "$a, $b := " (when declaring)
// then the commands joined by " | ".
class PipeNode final : public Node {
 public:
  PipeNode(Pos pos, int line) : Node(NodeType::Pipe, pos), line(line) {}
  int line;  // 1-based line of the pipeline's first token
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
  std::unique_ptr<PipeNode> copyPipe() const;
};

// {{pipeline}}: printed unless the pipeline declares variables.
// Source form: "{{" pipeline "}}".
class ActionNode final : public Node {
 public:
  ActionNode(Pos pos, int line, std::unique_ptr<PipeNode> pipe)
      : Node(NodeType::Action, pos), line(line), pipe(std::move(pipe)) {}
  int line;
  std::unique_ptr<PipeNode> pipe;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// if, range and with. Source form: "{{if pipe}}list{{else}}elseList{{end}}"
// (without the else part when elseList is null). pos and line are those of
// the pipeline.
class BranchNode final : public Node {
 public:
  BranchNode(NodeType type, Pos pos, int line, std::unique_ptr<PipeNode> pipe, std::unique_ptr<ListNode> list,
             std::unique_ptr<ListNode> elseList)
      : Node(type, pos),
        line(line),
        pipe(std::move(pipe)),
        list(std::move(list)),
        elseList(std::move(elseList)) {}
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null

  // "if", "range" or "with".
  std::string_view keyword() const;
  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// {{template "name"}} or {{template "name" pipeline}}; name decoded.
// Source form: "{{template %q}}" or "{{template %q %s}}".
class TemplateNode final : public Node {
 public:
  TemplateNode(Pos pos, int line, std::string name, std::unique_ptr<PipeNode> pipe)
      : Node(NodeType::Template, pos), line(line), name(std::move(name)), pipe(std::move(pipe)) {}
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// .A.B: names without their dots. Source form: "." before each name.
class FieldNode final : public Node {
 public:
  FieldNode(Pos pos, std::vector<std::string> names) : Node(NodeType::Field, pos), names(std::move(names)) {}
  std::vector<std::string> names;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// "."
class DotNode final : public Node {
 public:
  explicit DotNode(Pos pos) : Node(NodeType::Dot, pos) {}
  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// "nil"
class NilNode final : public Node {
 public:
  explicit NilNode(Pos pos) : Node(NodeType::Nil, pos) {}
  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// "true" or "false"
class BoolNode final : public Node {
 public:
  BoolNode(Pos pos, bool value) : Node(NodeType::Bool, pos), value(value) {}
  bool value;
  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// A number with every reading that succeeded. Source form: text as written.
class NumberNode final : public Node {
 public:
  NumberNode(Pos pos, std::string text) : Node(NodeType::Number, pos), text(std::move(text)) {}
  bool isInt = false;      // int64Value is valid
  bool isUint = false;     // uint64Value is valid
  bool isFloat = false;    // float64Value is valid
  bool isComplex = false;  // complexValue is valid
  std::int64_t int64Value = 0;
  std::uint64_t uint64Value = 0;
  double float64Value = 0;
  std::complex<double> complexValue;
  std::string text;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// A quoted or raw string. Source form: quoted (as written, quotes included).
class StringNode final : public Node {
 public:
  StringNode(Pos pos, std::string quoted, std::string text)
      : Node(NodeType::String, pos), quoted(std::move(quoted)), text(std::move(text)) {}
  std::string quoted;  // as written
  std::string text;    // decoded value

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// A function name. Source form: the name.
class IdentifierNode final : public Node {
 public:
  IdentifierNode(Pos pos, std::string name) : Node(NodeType::Identifier, pos), name(std::move(name)) {}
  std::string name;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// A term (a pipeline or a function name) followed by field names.
// Source form: the head (in parentheses when a pipeline) then "." + each name.
class ChainNode final : public Node {
 public:
  ChainNode(Pos pos, NodePtr node) : Node(NodeType::Chain, pos), node(std::move(node)) {}
  NodePtr node;
  std::vector<std::string> fields;

  void appendSource(std::string& out) const override;
  NodePtr copy() const override;
};

// The parse tree of one template.
class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The template's name.
  std::string name;
  // The name of the template whose text contained this one (for a define or
  // block body, the text's top-level template).
  std::string sourceName;
  // The whole source text, shared by every tree parsed from it.
  std::shared_ptr<const std::string> text;
  // Never null in a parsed tree.
  std::unique_ptr<ListNode> root;

  // A deep copy under the same names and source.
  std::unique_ptr<Tree> copy() const;
};

// True if `list` holds nothing but texts made entirely of white space
// (Unicode White_Space); null counts as empty.
bool isEmptyTree(const Node* node);

// Where a node stands, for execution and escaping error messages.
struct ErrorContext {
  // "sourceName:line:col": line 1-based, col the 0-based byte offset of the
  // node within its line.
  std::string location;
  // The node's source form, cut to its first 20 bytes followed by "..."
  // when longer.
  std::string context;
};
ErrorContext errorContext(const Tree& tree, const Node& node);

// Line (1-based) of byte offset `pos` in `text`.
int lineOf(std::string_view text, Pos pos);

}  // namespace tmpl
