// Compiling a template set into its operations (see program.h).
#include "template/exec/program.h"

#include <algorithm>
#include <cstdlib>

#include "template/exec/compiled_ops.h"
#include "template/exec/executor.h"
#include "template/exec/string_writer.h"

namespace tmpl {
namespace {

using detail::CompiledArg;
using detail::CompiledCommand;
using detail::CompiledPipe;
using detail::CompiledTemplate;
using detail::Op;

const CompiledTemplate* findCompiled(const std::vector<std::unique_ptr<CompiledTemplate>>& templates,
                                     std::string_view name) {
  auto it = std::lower_bound(templates.begin(), templates.end(), name,
                             [](const auto& t, std::string_view n) { return t->name < n; });
  return it != templates.end() && (*it)->name == name ? it->get() : nullptr;
}

bool isLiteral(NodeType t) {
  return t == NodeType::Bool || t == NodeType::Number || t == NodeType::String || t == NodeType::Nil;
}

// The tree walk, used at compile time to turn literals into the values it
// would compute for them at run time; a literal it refuses stays a node, so
// that the run reports the refusal where the tree walk would.
class LiteralFolder : public detail::Executor {
 public:
  LiteralFolder(const TemplateSet& set, const FunctionTable* extra) : Executor(set, capture_, extra) {}

  // The bytes an action whose operands are all literals prints.
  bool printedAction(const ActionNode& action, std::string& out) {
    error_.reset();
    capture_.text.clear();
    Value v;
    if (!evalPipeline(Value(), action.pipe.get(), v) || !printValue(action, v)) return false;
    out = std::move(capture_.text);
    return true;
  }

  bool command(const CommandNode& cmd, Value& out) {
    error_.reset();
    return evalCommand(Value(), cmd, nullptr, out);
  }
  bool arg(const Type* type, const Node& node, Value& out) {
    error_.reset();
    return evalArg(Value(), type, node, out);
  }
  const Function* function(std::string_view name) const { return findFunction(name); }

 private:
  StringWriter capture_;
};

class Compiler {
 public:
  Compiler(const TemplateSet& set, const FunctionTable* extra,
           const std::vector<std::unique_ptr<CompiledTemplate>>& templates)
      : folder_(set, extra), templates_(templates) {}

  void compileList(const ListNode& list, std::vector<Op>& ops) {
    bool afterText = false;
    for (const NodePtr& n : list.nodes) {
      if (n->type() == NodeType::Text) {
        const std::string& text = n->as<TextNode>().text;
        if (afterText) {
          ops.back().text += text;  // one write for adjacent texts
        } else {
          Op op;
          op.code = Op::Code::Text;
          op.node = n.get();
          op.text = text;
          ops.push_back(std::move(op));
        }
        afterText = true;
        continue;
      }
      const bool textBefore = afterText;
      afterText = false;
      if (n->type() == NodeType::Action && foldAction(n->as<ActionNode>(), ops)) continue;
      compileNode(*n, ops);
      if (textBefore && n->type() == NodeType::Action) {
        // The text just before an action goes out as that action's first
        // write: one operation instead of two.
        Op& action = ops.back();
        Op& text = ops[ops.size() - 2];
        action.text = std::move(text.text);
        action.textFirst = true;
        std::swap(text, action);
        ops.pop_back();
      }
    }
  }

 private:
  void compileNode(const Node& n, std::vector<Op>& ops) {
    Op op;
    op.code = Op::Code::Action;
    op.node = &n;
    switch (n.type()) {
      case NodeType::Action:
        op.pipe = compilePipe(n.as<ActionNode>().pipe.get());
        takeTransforms(op);
        ops.push_back(std::move(op));
        return;
      case NodeType::If:
      case NodeType::With:
      case NodeType::Range: {
        const auto& branch = n.as<BranchNode>();
        op.code = n.type() == NodeType::If     ? Op::Code::If
                  : n.type() == NodeType::With ? Op::Code::With
                                               : Op::Code::Range;
        op.pipe = compilePipe(branch.pipe.get());
        if (op.pipe && op.pipe->decl.empty() && op.pipe->cmds.size() == 1 && isQuickCall(op.pipe->cmds[0])) {
          op.quickCall = &op.pipe->cmds[0];
        }
        const std::size_t at = ops.size();
        ops.push_back(std::move(op));
        compileList(*branch.list, ops);
        ops[at].bodyEnd = static_cast<std::uint32_t>(ops.size());
        if (branch.elseList) {
          ops[at].hasElse = true;
          compileList(*branch.elseList, ops);
        }
        ops[at].elseEnd = static_cast<std::uint32_t>(ops.size());
        return;
      }
      case NodeType::Template: {
        const auto& invocation = n.as<TemplateNode>();
        op.code = Op::Code::Template;
        op.pipe = compilePipe(invocation.pipe.get());
        op.callee = findCompiled(templates_, invocation.name);
        ops.push_back(std::move(op));
        return;
      }
      default:
        // The parser puts nothing else into a list.
        std::abort();
    }
  }

  // Dot alone through direct text forms, few enough to keep in the
  // operation, becomes DotThroughText.
  // A quick call through them becomes QuickCallThroughText.
  static void takeTransforms(Op& op) {
    const CompiledPipe& pipe = *op.pipe;
    const std::size_t count = pipe.cmds.size() - pipe.textTail;
    if (!pipe.decl.empty() || pipe.textTail != 1 || count == 0 || count > Op::kMaxInlineTransforms) return;
    const CompiledCommand& head = pipe.cmds[0];
    if (head.kind == CompiledCommand::Kind::Dot) {
      op.code = Op::Code::DotThroughText;
    } else if (isQuickCall(head)) {
      op.code = Op::Code::QuickCallThroughText;
      op.quickCall = &head;
    } else if (isQuickAppenderCall(head)) {
      op.code = Op::Code::AppenderThroughText;
      op.quickCall = &head;
    } else {
      return;
    }
    op.tailHead = pipe.cmds[1].function;
    op.transformCount = static_cast<std::uint8_t>(count);
    for (std::size_t k = 0; k < count; ++k) op.transforms[k] = pipe.cmds[pipe.textTail + k].function->textTransform();
  }

  // A call of a function with a quick form, not piped, of at most
  // kMaxQuickArgs operands, each dot for a parameter of any type or a
  // constant.
  static bool isQuickCall(const CompiledCommand& cmd) {
    if (cmd.kind != CompiledCommand::Kind::Call || cmd.piped || !cmd.function->quickCall() ||
        cmd.args.size() > Op::kMaxQuickArgs) {
      return false;
    }
    for (std::size_t i = 0; i < cmd.args.size(); ++i) {
      const CompiledArg& arg = cmd.args[i];
      const bool dotForAny = arg.kind == CompiledArg::Kind::Dot && arg.type && arg.type->isAny();
      if (!dotForAny && arg.kind != CompiledArg::Kind::Constant) return false;
    }
    return true;
  }

  // A call of a text-making function, not piped, of at most kMaxQuickArgs
  // operands, each dot for a parameter of any type, a constant, or a
  // parenthesized quick call for a parameter of any type.
  static bool isQuickAppenderCall(const CompiledCommand& cmd) {
    if (cmd.kind != CompiledCommand::Kind::Call || cmd.piped || !cmd.function->textAppender() ||
        cmd.args.size() > Op::kMaxQuickArgs) {
      return false;
    }
    for (const CompiledArg& arg : cmd.args) {
      const bool forAny = arg.type && arg.type->isAny();
      const bool quickPipe = arg.kind == CompiledArg::Kind::Pipe && arg.pipe && arg.pipe->decl.empty() &&
                             arg.pipe->cmds.size() == 1 && isQuickCall(arg.pipe->cmds[0]);
      if (arg.kind != CompiledArg::Kind::Constant && !(forAny && (arg.kind == CompiledArg::Kind::Dot || quickPipe))) {
        return false;
      }
    }
    return true;
  }

  // An action of pure functions and literals prints the same every time:
  // it becomes its printed text (a write of its own). One that fails stays
  // an action, to fail at run time.
  bool foldAction(const ActionNode& action, std::vector<Op>& ops) {
    if (!isConstant(action.pipe.get())) return false;
    Op op;
    op.code = Op::Code::Text;
    op.node = &action;
    if (!folder_.printedAction(action, op.text)) return false;
    ops.push_back(std::move(op));
    return true;
  }

  bool isConstant(const PipeNode* pipe) const {
    if (!pipe || !pipe->decl.empty()) return false;
    for (const auto& cmd : pipe->cmds) {
      const Node& head = *cmd->args[0];
      if (head.type() == NodeType::Identifier) {
        const Function* f = folder_.function(head.as<IdentifierNode>().name);
        if (!f || !f->isPure()) return false;
      } else if (!isLiteral(head.type()) && head.type() != NodeType::Pipe) {
        return false;
      }
      for (const auto& operand : cmd->args) {
        if (operand->type() == NodeType::Pipe) {
          if (!isConstant(&operand->as<PipeNode>())) return false;
        } else if (operand.get() != &head && !isLiteral(operand->type())) {
          return false;
        }
      }
    }
    return true;
  }

  std::unique_ptr<CompiledPipe> compilePipe(const PipeNode* pipe) {
    if (!pipe) return nullptr;
    auto out = std::make_unique<CompiledPipe>();
    out->node = pipe;
    for (const auto& variable : pipe->decl) out->decl.push_back(variable->names[0]);
    for (std::size_t i = 0; i < pipe->cmds.size(); ++i)
      out->cmds.push_back(compileCommand(*pipe->cmds[i], i > 0));
    out->textTail = out->cmds.size();
    while (out->textTail > 0) {
      const CompiledCommand& c = out->cmds[out->textTail - 1];
      if (c.kind != CompiledCommand::Kind::Call || !c.piped || !c.args.empty() ||
          !c.function->textTransform()) {
        break;
      }
      --out->textTail;
    }
    return out;
  }

  CompiledCommand compileCommand(const CommandNode& cmd, bool piped) {
    CompiledCommand out;
    out.node = &cmd;
    out.head = cmd.args[0].get();
    out.piped = piped;
    const Node& head = *cmd.args[0];
    const std::size_t operands = cmd.args.size() - 1;
    if (head.type() == NodeType::Dot && operands == 0 && !piped) {
      out.kind = CompiledCommand::Kind::Dot;
    } else if (isLiteral(head.type()) && operands == 0 && !piped) {
      if (folder_.command(cmd, out.constant)) out.kind = CompiledCommand::Kind::Constant;
    } else if (head.type() == NodeType::Field && operands == 0 && !piped) {
      out.kind = CompiledCommand::Kind::Field;
      out.fields.resize(head.as<FieldNode>().names.size());
    } else if (head.type() == NodeType::Identifier) {
      compileCall(cmd, head.as<IdentifierNode>(), out);
    }
    return out;
  }

  // A call whose arity and results fit; otherwise the command stays a node
  // and the run reports the mismatch as the tree walk does.
  void compileCall(const CommandNode& cmd, const IdentifierNode& id, CompiledCommand& out) {
    const Function* f = folder_.function(id.name);
    if (!f || !f->hasCallableResults()) return;
    const std::size_t numIn = cmd.args.size() - 1 + (out.piped ? 1 : 0);
    if (f->isVariadic() ? numIn < f->fixedParamCount() : numIn != f->params().size()) return;
    out.kind = CompiledCommand::Kind::Call;
    out.function = f;
    out.functionName = id.name;
    for (std::size_t i = 1; i < cmd.args.size(); ++i)
      out.args.push_back(compileArg(*cmd.args[i], f->paramTypeAt(i - 1)));
    if (f->plannedAppender() && !out.args.empty() && out.args[0].kind == CompiledArg::Kind::Constant &&
        out.args[0].constant.kind() == Kind::String) {
      out.format = FormatPlan::make(out.args[0].constant.asString(), numIn - 1);
    }
  }

  CompiledArg compileArg(const Node& n, const Type* type) {
    CompiledArg out;
    out.node = &n;
    out.type = type;
    if (n.type() == NodeType::Dot) {
      out.kind = CompiledArg::Kind::Dot;
    } else if (n.type() == NodeType::Pipe) {
      out.kind = CompiledArg::Kind::Pipe;
      out.pipe = compilePipe(&n.as<PipeNode>());
    } else if (n.type() == NodeType::Field) {
      out.kind = CompiledArg::Kind::Field;
      out.fields.resize(n.as<FieldNode>().names.size());
    } else if (isLiteral(n.type())) {
      if (folder_.arg(type, n, out.constant)) out.kind = CompiledArg::Kind::Constant;
    }
    return out;
  }

  LiteralFolder folder_;
  const std::vector<std::unique_ptr<CompiledTemplate>>& templates_;
};

}  // namespace

Program::Program(const TemplateSet& set, const FunctionTable* extra)
    : set_(set), extra_(extra), setName_(set.name()) {}

Program::~Program() = default;

std::unique_ptr<const Program> Program::compile(const TemplateSet& set, const FunctionTable* extra) {
  std::unique_ptr<Program> program(new Program(set, extra));
  // Every name first (sorted, as the set lists them), so that invocations
  // can point at templates compiled later.
  for (const TemplateEntry& entry : set.templates()) {
    auto t = std::make_unique<CompiledTemplate>();
    t->name = entry.name;
    if (entry.tree && entry.tree->root) {
      t->tree = entry.tree.get();
      program->trees_.push_back(entry.tree);
    }
    program->templates_.push_back(std::move(t));
  }
  program->own_ = findCompiled(program->templates_, program->setName_);
  Compiler compiler(set, extra, program->templates_);
  for (const auto& t : program->templates_) {
    if (t->tree) compiler.compileList(*t->tree->root, t->ops);
  }
  return program;
}

const detail::CompiledTemplate* Program::find(std::string_view name) const {
  return findCompiled(templates_, name);
}

}  // namespace tmpl
