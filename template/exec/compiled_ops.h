// The operations of the compiled form (program.h), as the compiler builds
// them and the runner carries them out. Every operation keeps the tree node
// it came from: the runner sets it as the node being evaluated wherever the
// tree walk would, and evaluates through it what was not compiled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "template/exec/functions.h"
#include "template/exec/value.h"
#include "template/parse/tree.h"

namespace tmpl::detail {

struct CompiledPipe;

// One operand of a resolved call.
struct CompiledArg {
  enum class Kind : std::uint8_t {
    Dot,       // dot, checked against the parameter type
    Constant,  // a literal, already converted for its parameter
    Pipe,      // a parenthesized pipeline, then checked against the parameter
    Node,      // anything else: the tree walk's evaluation of the operand
  };
  Kind kind = Kind::Node;
  const Node* node = nullptr;
  const Type* type = nullptr;  // the parameter's type
  Value constant;
  std::unique_ptr<CompiledPipe> pipe;
};

struct CompiledCommand {
  enum class Kind : std::uint8_t {
    Dot,       // "." alone at the head of the first command
    Constant,  // a literal alone at the head of the first command
    Call,      // a function whose arity fits the operands
    Node,      // anything else: the tree walk's evaluation of the command
  };
  Kind kind = Kind::Node;
  const CommandNode* node = nullptr;
  const Node* head = nullptr;
  Value constant;
  const Function* function = nullptr;
  std::string_view functionName;
  std::vector<CompiledArg> args;
  bool piped = false;  // a later stage: the previous value is the last argument
};

struct CompiledPipe {
  const PipeNode* node = nullptr;
  std::vector<CompiledCommand> cmds;
  std::vector<std::string_view> decl;  // declared variable names
  // From this command on, every command is a call of one piped argument to
  // a function with a direct text form; cmds.size() when there is no such
  // tail.
  std::size_t textTail = 0;
};

struct CompiledTemplate;

struct Op {
  enum class Code : std::uint8_t {
    Text,      // write `text`
    Action,    // evaluate `pipe`, print unless it declares
    If,
    With,
    Range,     // body [index + 1, bodyEnd), else [bodyEnd, elseEnd)
    Template,  // invoke `callee` (null: not in the set)
  };
  Code code = Code::Text;
  const Node* node = nullptr;
  std::string text;
  std::unique_ptr<CompiledPipe> pipe;
  std::uint32_t bodyEnd = 0;
  std::uint32_t elseEnd = 0;
  bool hasElse = false;
  const CompiledTemplate* callee = nullptr;
};

struct CompiledTemplate {
  std::string name;
  const Tree* tree = nullptr;  // null for a template without a tree
  std::vector<Op> ops;
};

}  // namespace tmpl::detail
