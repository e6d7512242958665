// Running the compiled form (see program.h): each operation does what the
// tree walk does for its node, in the same order, setting the same node as
// the one being evaluated, so that output, errors and their positions are
// those of the tree walk.
#include <charconv>
#include <string>

#include "template/exec/compiled_ops.h"
#include "template/exec/executor.h"
#include "template/exec/program.h"

namespace tmpl {
namespace {

using detail::CompiledArg;
using detail::CompiledCommand;
using detail::CompiledPipe;
using detail::CompiledTemplate;
using detail::Op;

// Asked for on every action; looked up once.
const Type* const kStringType = Type::stringType();

bool isScalarKind(Kind k) { return k >= Kind::Bool && k <= Kind::Complex128; }

// The text that `f`'s direct text form takes from the single argument `v`:
// the bytes of a plain string, or (where `f` allows) the printed form of a
// boolean or number of a type without operations, printed into `buffer`.
// False when the direct form does not apply.
bool directText(const Function& f, const Value& v, std::string& buffer, std::string_view& text) {
  if (v.type() == kStringType) {
    text = v.asString();
    return true;
  }
  if (!f.transformsPrintedScalars() || !isScalarKind(v.kind()) || !v.type()->methods().empty()) return false;
  buffer.clear();
  if (v.kind() == Kind::Int) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v.asInt()).ptr;
    buffer.append(digits, end);
  } else if (v.kind() == Kind::Uint8) {
    char digits[4];
    auto end = std::to_chars(digits, digits + sizeof digits, v.asUint()).ptr;
    buffer.append(digits, end);
  } else {
    appendPrinted(buffer, v);
  }
  text = buffer;
  return true;
}

class ProgramRunner : public detail::Executor {
 public:
  ProgramRunner(const Program& program, Writer& out)
      : Executor(program.set(), out, program.extraFunctions()), program_(program) {}

  // Runs `t`, the compiled template `name` (null when the set lacks it).
  support::Status run(const CompiledTemplate* t, std::string_view name, const Value& data) {
    name_ = name;
    if (!t && name != program_.setName()) {
      return support::Error("template: no template " + support::quote(name) + " associated with template " +
                            support::quote(program_.setName()));
    }
    if (!t || !t->tree) {
      fail(support::quote(name) + " is an incomplete or empty template");
      return *error_;
    }
    tree_ = t->tree;
    vars_.push_back({"$", data});
    if (!runOps(data, t->ops, 0, t->ops.size())) return *error_;
    return {};
  }

 private:
  bool runOps(const Value& dot, const std::vector<Op>& ops, std::size_t begin, std::size_t end) {
    if (stack_.low()) return onFreshSegment([&] { return runOpsHere(dot, ops, begin, end); });
    return runOpsHere(dot, ops, begin, end);
  }

  bool runOpsHere(const Value& dot, const std::vector<Op>& ops, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
      const Op& op = ops[i];
      at(*op.node);
      switch (op.code) {
        case Op::Code::Text:
          if (!write(op.text)) return false;
          ++i;
          break;
        case Op::Code::Action:
          if (op.textFirst && !write(op.text)) return false;
          if (!runAction(dot, op)) return false;
          ++i;
          break;
        case Op::Code::DotThroughText:
          if (op.textFirst && !write(op.text)) return false;
          if (dot.type() == kStringType) {
            // Nothing on this path can fail but the write, whose error
            // carries no position: no node but the action's is set.
            if (!write(runTransforms(op, dot.asString()))) return false;
          } else if (!runAction(dot, op)) {
            return false;
          }
          ++i;
          break;
        case Op::Code::QuickCallThroughText: {
          if (op.textFirst && !write(op.text)) return false;
          Value head;
          std::string_view text;
          if (!quickCallOn(dot, *op.quickCall, head)) {
            if (!runAction(dot, op)) return false;
          } else if (directText(*op.tailHead, head, scratch_, text)) {
            // As for DotThroughText, only the write can fail here.
            if (!write(runTransforms(op, text))) return false;
          } else if (!printThroughTail(dot, op, head)) {
            return false;
          }
          ++i;
          break;
        }
        case Op::Code::AppenderThroughText: {
          if (op.textFirst && !write(op.text)) return false;
          Value args[Op::kMaxQuickArgs];
          if (!quickOperandsOn(dot, *op.quickCall, args)) {
            if (!runAction(dot, op)) return false;
          } else {
            // The made text is in the first chain buffer: the forms start
            // with the second. As for DotThroughText, only the write can
            // fail here.
            std::string& made = buffers_.get().chain[0];
            made.clear();
            const CompiledCommand& call = *op.quickCall;
            const std::span<const Value> operands(args, call.args.size());
            if (call.format) {
              call.function->plannedAppender()(*call.format, operands, made);
            } else {
              call.function->textAppender()(operands, made);
            }
            if (!write(runTransforms(op, made, 1))) return false;
          }
          ++i;
          break;
        }
        case Op::Code::If:
        case Op::Code::With:
          if (!runIfOrWith(dot, ops, i)) return false;
          i = op.elseEnd;
          break;
        case Op::Code::Range:
          if (!runRange(dot, ops, i)) return false;
          i = op.elseEnd;
          break;
        case Op::Code::Template:
          if (!runTemplate(dot, op)) return false;
          ++i;
          break;
      }
    }
    return true;
  }

  bool runAction(const Value& dot, const Op& op) {
    const CompiledPipe& pipe = *op.pipe;
    if (pipe.decl.empty() && pipe.textTail == 1 && pipe.cmds[0].kind == CompiledCommand::Kind::Dot &&
        dot.type() == kStringType) {
      // The commonest action of all: dot, a plain string, through escapers.
      at(*pipe.node);
      at(*pipe.cmds[0].head);
      std::string_view text = runTextTail(pipe, dot.asString());
      at(*op.node);
      return write(text);
    }
    if (pipe.decl.empty() && pipe.textTail == 1 && pipe.cmds[0].kind == CompiledCommand::Kind::Call &&
        pipe.cmds[0].function->textAppender()) {
      // A call that makes text (printf) through escapers: all on bytes.
      at(*pipe.node);
      const CompiledCommand& head = pipe.cmds[0];
      detail::ArgumentBuffer argv(head.args.size());
      if (!evalCallArguments(dot, head, nullptr, argv)) return false;
      std::string& made = buffers_.get().chain[0];
      made.clear();
      appendText(head, argv, made);
      std::string_view text = runTextTail(pipe, made, 1);
      at(*op.node);
      return write(text);
    }
    if (pipe.decl.empty() && pipe.textTail < pipe.cmds.size()) {
      // A pipeline that ends in direct text forms prints their bytes.
      Value head;
      if (pipe.textTail == 1) {
        at(*pipe.node);
        if (!evalCommand(dot, pipe.cmds[0], nullptr, head)) return false;
        detail::unboxAny(head);
      } else if (!evalPipe(dot, &pipe, head, 0, pipe.textTail)) {
        return false;
      }
      std::string_view text;
      if (directText(*pipe.cmds[pipe.textTail].function, head, scratch_, text)) {
        text = runTextTail(pipe, text);
        at(*op.node);
        return write(text);
      }
      return printThroughTail(dot, op, head);
    }
    Value v;
    if (!evalPipe(dot, &pipe, v)) return false;
    if (!pipe.decl.empty()) return true;
    return printValue(*op.node, v);
  }

  // Prints what the commands from textTail make of `head`, the value of
  // the commands before them, where no direct text form takes it.
  bool printThroughTail(const Value& dot, const Op& op, const Value& head) {
    const CompiledPipe& pipe = *op.pipe;
    Value v;
    if (!evalPipe(dot, &pipe, v, pipe.textTail, pipe.cmds.size(), &head)) return false;
    return printValue(*op.node, v);
  }

  bool runIfOrWith(const Value& dot, const std::vector<Op>& ops, std::size_t i) {
    const Op& op = ops[i];
    std::size_t mark = vars_.size();
    Value v;
    std::optional<bool> truth;
    if (op.quickCall && quickCallOn(dot, *op.quickCall, v)) truth = truthOf(v);
    if (!truth && !evalPipe(dot, op.pipe.get(), v)) return false;
    if (!truth) truth = truthOf(v);
    if (!truth) return fail("if/with can't use " + printed(v));
    bool ok = true;
    if (*truth) {
      ok = runOps(op.code == Op::Code::With ? v : dot, ops, i + 1, op.bodyEnd);
    } else if (op.hasElse) {
      ok = runOps(dot, ops, op.bodyEnd, op.elseEnd);
    }
    vars_.resize(mark);
    return ok;
  }

  bool runRange(const Value& dot, const std::vector<Op>& ops, std::size_t i) {
    const Op& op = ops[i];
    std::size_t mark = vars_.size();
    Value pipelineValue;
    if (!evalPipe(dot, op.pipe.get(), pipelineValue)) return false;
    return rangeOver(
        pipelineValue, op.pipe->decl.size(),
        [&](const Value& elem) { return runOps(elem, ops, i + 1, op.bodyEnd); },
        [&] { return !op.hasElse || runOps(dot, ops, op.bodyEnd, op.elseEnd); }, mark);
  }

  bool runTemplate(const Value& dot, const Op& op) {
    const auto& node = op.node->as<TemplateNode>();
    const CompiledTemplate* callee = op.callee;
    if (!callee) return fail("template " + support::quote(node.name) + " not defined");
    if (depth_ == kMaxTemplateDepth) {
      return fail("exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
    }
    Value newDot;
    if (!evalPipe(dot, op.pipe.get(), newDot)) return false;
    if (!callee->tree) {
      at(node);
      return fail(support::quote(node.name) + " is an incomplete or empty template");
    }
    return invoke(node, callee->tree, callee->name, newDot,
                  [&] { return runOps(newDot, callee->ops, 0, callee->ops.size()); });
  }

  // ---- pipelines ----

  // Evaluates commands [from, to) of `pipe`; `piped` is the value of the
  // command before `from`. A whole pipeline declares its variables.
  bool evalPipe(const Value& dot, const CompiledPipe* pipe, Value& out, std::size_t from = 0,
                std::size_t to = SIZE_MAX, const Value* piped = nullptr) {
    if (!pipe) {
      out = Value();
      return true;
    }
    if (stack_.low()) {
      return onFreshSegment([&] { return evalPipeHere(dot, *pipe, out, from, to, piped); });
    }
    return evalPipeHere(dot, *pipe, out, from, to, piped);
  }

  bool evalPipeHere(const Value& dot, const CompiledPipe& pipe, Value& out, std::size_t from, std::size_t to,
                    const Value* piped) {
    if (from == 0 && to >= 1 && pipe.cmds.size() == 1 && pipe.decl.empty()) {
      // One command, the usual pipeline of if, with and arguments.
      at(*pipe.node);
      if (!evalCommand(dot, pipe.cmds[0], nullptr, out)) return false;
      detail::unboxAny(out);
      return true;
    }
    if (from == 0) at(*pipe.node);
    const bool whole = from == 0 && to >= pipe.cmds.size();
    to = std::min(to, pipe.cmds.size());
    Value value;
    if (piped) value = *piped;
    for (std::size_t k = from; k < to; ++k) {
      const CompiledCommand& cmd = pipe.cmds[k];
      if (whole && k == pipe.textTail && value.type() == kStringType) {
        value = Value::string(std::string(runTextTail(pipe, value.asString())));
        break;
      }
      Value next;
      if (!evalCommand(dot, cmd, k == 0 ? nullptr : &value, next)) return false;
      value = std::move(next);
      detail::unboxAny(value);
    }
    if (whole || to == pipe.cmds.size()) {
      for (std::string_view name : pipe.decl) vars_.push_back({name, value});
    }
    out = std::move(value);
    return true;
  }

  // Runs the commands from pipe.textTail on the plain string `text`: each a
  // call of one function's direct text form, as evalCall would reach it.
  // `next`: the chain buffer to write first (the other may hold `text`).
  std::string_view runTextTail(const CompiledPipe& pipe, std::string_view text, int next = 0) {
    std::string* buffers = buffers_.get().chain;
    for (std::size_t k = pipe.textTail; k < pipe.cmds.size(); ++k) {
      const CompiledCommand& cmd = pipe.cmds[k];
      at(*cmd.head);
      std::string& out = buffers[next];
      out.clear();
      if (cmd.function->textTransform()(text, out)) {
        text = out;
        next ^= 1;
      }
    }
    return text;
  }

  // The quick form of `cmd` (see Op::quickCall) on a plain string dot, into
  // `out`; false, with nothing evaluated that shows, where it declines.
  bool quickCallOn(const Value& dot, const CompiledCommand& cmd, Value& out) {
    Value args[Op::kMaxQuickArgs];
    if (!quickOperandsOn(dot, cmd, args)) return false;
    if (!cmd.function->quickCall()(std::span<const Value>(args, cmd.args.size()), out)) return false;
    detail::unboxAny(out);
    return true;
  }

  // The operands of a quick call or of a quick text-making call (see
  // Op::quickCall) on a plain string dot, into `args`; false where a quick
  // call among them declines.
  bool quickOperandsOn(const Value& dot, const CompiledCommand& cmd, Value* args) {
    if (dot.type() != kStringType) return false;
    for (std::size_t k = 0; k < cmd.args.size(); ++k) {
      const CompiledArg& arg = cmd.args[k];
      switch (arg.kind) {
        case CompiledArg::Kind::Dot: args[k] = dot; break;
        case CompiledArg::Kind::Constant: args[k] = arg.constant; break;
        default:
          if (!quickCallOn(dot, arg.pipe->cmds[0], args[k])) return false;
          break;
      }
    }
    return true;
  }

  // The direct text forms of a DotThroughText operation on `text`, as
  // runTextTail runs them.
  // `next`: the chain buffer to write first (the other may hold `text`).
  std::string_view runTransforms(const Op& op, std::string_view text, int next = 0) {
    std::string* buffers = buffers_.get().chain;
    for (std::size_t k = 0; k < op.transformCount; ++k) {
      std::string& out = buffers[next];
      out.clear();
      if (op.transforms[k](text, out)) {
        text = out;
        next ^= 1;
      }
    }
    return text;
  }

  bool evalCommand(const Value& dot, const CompiledCommand& cmd, const Value* final, Value& out) {
    switch (cmd.kind) {
      case CompiledCommand::Kind::Dot:
        at(*cmd.head);
        out = dot;
        return true;
      case CompiledCommand::Kind::Constant:
        at(*cmd.head);
        out = cmd.constant;
        return true;
      case CompiledCommand::Kind::Call: return evalCall(dot, cmd, final, out);
      case CompiledCommand::Kind::Field: return evalFields(dot, cmd.head->as<FieldNode>(), cmd.fields, out);
      case CompiledCommand::Kind::Node: break;
    }
    return Executor::evalCommand(dot, *cmd.node, final, out);
  }

  // A field chain of dot without operands: each name read directly from a
  // record of the type its cache holds, else by the tree walk's field
  // access (which also reports every error), then remembered.
  bool evalFields(const Value& dot, const FieldNode& node, const std::vector<detail::FieldCache>& caches,
                  Value& out) {
    at(node);
    Value current = dot;
    for (std::size_t i = 0; i < caches.size(); ++i) {
      Value next;
      if (const Value* field = caches[i].find(current)) {
        next = *field;
      } else {
        if (!evalField(dot, node.names[i], node, {}, nullptr, current, next)) return false;
        caches[i].remember(current, node.names[i]);
      }
      current = std::move(next);
    }
    out = std::move(current);
    return true;
  }

  // A call checked at compile time for its arity and results.
  bool evalCall(const Value& dot, const CompiledCommand& cmd, const Value* final, Value& out) {
    const Function& f = *cmd.function;
    const std::size_t numIn = cmd.args.size() + (final ? 1 : 0);
    detail::ArgumentBuffer argv(numIn);
    if (!evalCallArguments(dot, cmd, final, argv)) return false;
    if (f.quickCall() && f.quickCall()(argv.span(), out)) return true;
    if (f.textAppender()) {
      std::string result;
      appendText(cmd, argv, result);
      out = Value::string(std::move(result));
      return true;
    }
    std::string_view text;
    if (numIn == 1 && f.textTransform() && directText(f, argv[0], scratch_, text)) {
      std::string result;
      if (!f.textTransform()(text, result)) result.assign(text);
      out = Value::string(std::move(result));
      return true;
    }
    auto result = f.invoke(argv.span());
    if (!result.ok()) {
      at(*cmd.node);
      return fail("error calling " + std::string(cmd.functionName) + ": " + result.error().text());
    }
    out = std::move(result.value());
    if (!out.isValid() && f.results()[0]->kind() == Kind::Interface)
      out = Value::nilInterface(f.results()[0]);
    return true;
  }

  // The text of a call of a text-making function, through its parsed
  // format when it has one.
  static void appendText(const CompiledCommand& cmd, detail::ArgumentBuffer& argv, std::string& out) {
    if (cmd.format) {
      cmd.function->plannedAppender()(*cmd.format, argv.span(), out);
    } else {
      cmd.function->textAppender()(argv.span(), out);
    }
  }

  // The operands of a call, then the piped value, each converted for its
  // parameter, into `argv` (sized for them).
  bool evalCallArguments(const Value& dot, const CompiledCommand& cmd, const Value* final,
                         detail::ArgumentBuffer& argv) {
    at(*cmd.head);
    for (std::size_t i = 0; i < cmd.args.size(); ++i) {
      if (!evalArg(dot, cmd.args[i], argv[i])) return false;
    }
    const std::size_t numIn = cmd.args.size() + (final ? 1 : 0);
    return !final || validateType(*final, cmd.function->paramTypeAt(numIn - 1), argv[numIn - 1]);
  }

  bool evalArg(const Value& dot, const CompiledArg& arg, Value& out) {
    at(*arg.node);
    switch (arg.kind) {
      case CompiledArg::Kind::Dot: return validateType(dot, arg.type, out);
      case CompiledArg::Kind::Constant: out = arg.constant; return true;
      case CompiledArg::Kind::Pipe: {
        Value v;
        return evalPipe(dot, arg.pipe.get(), v) && validateType(v, arg.type, out);
      }
      case CompiledArg::Kind::Field: {
        Value v;
        return evalFields(dot, arg.node->as<FieldNode>(), arg.fields, v) && validateType(v, arg.type, out);
      }
      case CompiledArg::Kind::Node: break;
    }
    return Executor::evalArg(dot, arg.type, *arg.node, out);
  }

  const Program& program_;
};

}  // namespace

support::Status Program::execute(std::string_view name, Writer& out, const Value& data) const {
  ProgramRunner runner(*this, out);
  return runner.run(find(name), name, data);
}

support::Status Program::execute(Writer& out, const Value& data) const {
  ProgramRunner runner(*this, out);
  return runner.run(own_, setName_, data);
}

}  // namespace tmpl
