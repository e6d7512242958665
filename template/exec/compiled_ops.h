// The operations of the compiled form (program.h), as the compiler builds
// them and the runner carries them out. Every operation keeps the tree node
// it came from: the runner sets it as the node being evaluated wherever the
// tree walk would, and evaluates through it what was not compiled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "template/exec/format_directives.h"
#include "template/exec/functions.h"
#include "template/exec/value.h"
#include "template/parse/tree.h"

namespace tmpl::detail {

struct CompiledPipe;

// What one field name of a field chain resolved to on the record type met
// last: the index of the field, so that the next record of that type reads
// it directly. Shared by every execution of the program: one word, read
// and written atomically, written only when the type changes.
class FieldCache {
 public:
  FieldCache() = default;
  FieldCache(const FieldCache& other) : word_(other.word_.load(std::memory_order_relaxed)) {}
  FieldCache& operator=(const FieldCache&) = delete;

  // The field of the record `receiver` when its type is the one cached.
  const Value* find(const Value& receiver) const {
    const std::uint64_t word = word_.load(std::memory_order_relaxed);
    if (word == 0 || receiver.kind() != Kind::Record ||
        reinterpret_cast<std::uintptr_t>(receiver.type()) != (word & kTypeBits)) {
      return nullptr;
    }
    return &receiver.fields()[static_cast<std::size_t>(word >> kIndexShift)];
  }

  // Records what `name` is on `receiver`'s type when it is a plain field:
  // exported, and no operation of that name comes first.
  void remember(const Value& receiver, std::string_view name) const {
    if (receiver.kind() != Kind::Record) return;
    const Type* type = receiver.type();
    const auto bits = reinterpret_cast<std::uintptr_t>(type);
    const int index = type->fieldIndex(name);
    if ((bits & ~kTypeBits) != 0 || index < 0 || index > kMaxIndex || type->method(name) ||
        !isExportedName(name)) {
      return;
    }
    word_.store(bits | (static_cast<std::uint64_t>(index) << kIndexShift), std::memory_order_relaxed);
  }

 private:
  static constexpr int kIndexShift = 48;
  static constexpr std::uint64_t kTypeBits = (std::uint64_t{1} << kIndexShift) - 1;
  static constexpr int kMaxIndex = 0xFFFF;
  mutable std::atomic<std::uint64_t> word_{0};
};

// One operand of a resolved call.
struct CompiledArg {
  enum class Kind : std::uint8_t {
    Dot,       // dot, checked against the parameter type
    Constant,  // a literal, already converted for its parameter
    Pipe,      // a parenthesized pipeline, then checked against the parameter
    Field,     // a field chain of dot, then checked against the parameter
    Node,      // anything else: the tree walk's evaluation of the operand
  };
  Kind kind = Kind::Node;
  const Node* node = nullptr;
  const Type* type = nullptr;  // the parameter's type
  Value constant;
  std::unique_ptr<CompiledPipe> pipe;
  std::vector<FieldCache> fields;  // one per name of a field chain
};

struct CompiledCommand {
  enum class Kind : std::uint8_t {
    Dot,       // "." alone at the head of the first command
    Constant,  // a literal alone at the head of the first command
    Call,      // a function whose arity fits the operands
    Field,     // a field chain of dot without operands, at the first command
    Node,      // anything else: the tree walk's evaluation of the command
  };
  Kind kind = Kind::Node;
  const CommandNode* node = nullptr;
  const Node* head = nullptr;
  Value constant;
  const Function* function = nullptr;
  std::string_view functionName;
  std::vector<CompiledArg> args;
  std::vector<FieldCache> fields;            // one per name of a field chain
  std::unique_ptr<const FormatPlan> format;  // a constant format, parsed
  bool piped = false;                        // a later stage: the previous value is the last argument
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
    Text,    // write `text`
    Action,  // write `text` if `textFirst`; evaluate `pipe`, print unless it declares
             // (so do the other codes that print: DotThroughText)
    If,
    With,
    Range,     // body [index + 1, bodyEnd), else [bodyEnd, elseEnd)
    Template,  // invoke `callee` (null: not in the set)
    // An action that prints dot through direct text forms only, with the
    // forms at hand in `transforms`: a plain string dot needs nothing else
    // of the pipeline; any other dot runs it as an Action.
    DotThroughText,
    // An action whose pipeline is a quick call (quickArgs) through direct
    // text forms (transforms, the first being tailHead's): the call's
    // value goes through them without building the call's arguments
    // anew; where the call declines, it runs as an Action.
    QuickCallThroughText,
    // The same for a call of a text-making function (printf) whose
    // operands are dot (for a parameter of any type), constants, or
    // parenthesized quick calls on dot: its text goes through the forms.
    AppenderThroughText,
  };
  static constexpr std::size_t kMaxInlineTransforms = 3;
  static constexpr std::size_t kMaxQuickArgs = 2;
  Code code = Code::Text;
  const Node* node = nullptr;
  std::string text;
  std::unique_ptr<CompiledPipe> pipe;
  std::uint32_t bodyEnd = 0;
  std::uint32_t elseEnd = 0;
  bool hasElse = false;
  bool textFirst = false;  // an action's `text` is written before it
  std::uint8_t transformCount = 0;
  Function::TextTransform transforms[kMaxInlineTransforms] = {};
  const Function* tailHead = nullptr;
  // The call of a QuickCallThroughText action, or of the pipeline of an If
  // or With: a function with a quick form, whose operands are all dot (for
  // a parameter of any type) or constants; null where there is none.
  const CompiledCommand* quickCall = nullptr;
  const CompiledTemplate* callee = nullptr;
};

struct CompiledTemplate {
  std::string name;
  const Tree* tree = nullptr;  // null for a template without a tree
  std::vector<Op> ops;
};

}  // namespace tmpl::detail
