// The tree walk of template execution: the state of one execution (the
// variable stack, the depth of template invocations, the node being
// evaluated, the first error) and the evaluation of every kind of node.
//
// The compiled form (program.h) runs on this same state: it carries out the
// common operations itself and hands everything else to these functions, so
// both ways of executing report the same errors at the same positions.
#pragma once

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/quote.h"
#include "template/exec/builtins.h"
#include "template/exec/exec.h"
#include "template/exec/format.h"
#include "template/exec/stack_segments.h"
#include "template/parse/tree.h"

namespace tmpl::detail {

using support::Error;

// How much of the caller's stack the walk may use before it moves to fresh
// segments; small enough for a task stack of 64 KiB with room for the
// caller's own frames.
constexpr std::size_t kCallerStackBudget = 16 << 10;

using Args = std::span<const NodePtr>;  // command operands after the head

// One entry of the variable stack. The name is a view, either of the literal "$" or of a name held
// by a tree's variable node, so that tree has to outlive the entry.
struct Variable {
  std::string_view name;
  Value value;
};

// Arguments of one call; most calls have a handful, kept inline (and only
// as many constructed as the call has).
class ArgumentBuffer {
 public:
  // Up to 4 values are constructed in place in storage_; a fifth moves the whole set to the heap.
  // Either way all n values are default-constructed, so a slot can be assigned to straight away.
  explicit ArgumentBuffer(std::size_t n) : size_(n) {
    if (n > kInline) {
      heap_ = std::make_unique<Value[]>(n);
      data_ = heap_.get();
    } else {
      data_ = std::launder(reinterpret_cast<Value*>(storage_));
      std::uninitialized_default_construct_n(data_, n);
    }
  }
  ~ArgumentBuffer() {
    // An empty heap_ means the values live in storage_, which is raw bytes, so nothing else would
    // run their destructors. Heap values are destroyed by heap_ itself.
    if (!heap_) std::destroy_n(data_, size_);
  }
  // data_ may point into this object's own storage_, so a member-wise copy would refer to the
  // other object's values.
  ArgumentBuffer(const ArgumentBuffer&) = delete;
  ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
  Value& operator[](std::size_t i) { return data_[i]; }
  std::span<const Value> span() { return {data_, size_}; }

 private:
  static constexpr std::size_t kInline = 4;
  alignas(Value) unsigned char storage_[kInline * sizeof(Value)];
  std::unique_ptr<Value[]> heap_;
  Value* data_;
  std::size_t size_;
};

// A hexadecimal number without a p exponent. Its digits may include e, as in 0x1e, which
// idealConstant() would otherwise take for the exponent of a float; 0x1p4 is left out here and so
// can still become one.
inline bool isHexInt(std::string_view s) {
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
         s.find_first_of("pP") == std::string_view::npos;
}

// A character literal. 'e' and '.' contain characters that idealConstant() searches for to
// recognize a float, so it asks this first and keeps them integers.
inline bool isRuneInt(std::string_view s) { return !s.empty() && s[0] == '\''; }

// A nil in an "any" slot becomes no value between the commands of a pipeline.
inline void unboxAny(Value& v) {
  // Only a nil of the any type is dropped; a nil of another interface type keeps its type. Once it
  // is no value, validateType() can turn it into the zero value of the next parameter's type
  // instead of comparing any with that type.
  if (v.kind() == Kind::Interface && v.isNil() && v.type()->isAny()) v = Value();
}

// Map keys in the order range visits them: ascending when every key is an
// integer, every key unsigned, every key a float or every key a string; the
// map's own order otherwise.
inline std::vector<std::size_t> rangeOrder(const MapData& map) {
  // The result holds indexes into entries(), not keys, so the map itself is left untouched.
  // Entries with the keys 3, 1, 2 give the order 1, 2, 0.
  const auto& e = map.entries();
  std::vector<std::size_t> order(e.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  enum class Class { Signed, Unsigned, Float, String, Other };
  auto classOf = [](Kind k) {
    if (isSignedIntKind(k)) return Class::Signed;
    if (isUnsignedIntKind(k)) return Class::Unsigned;
    if (isFloatKind(k)) return Class::Float;
    if (k == Kind::String) return Class::String;
    return Class::Other;
  };
  if (e.empty()) return order;
  Class c = classOf(e[0].first.kind());
  // The first key sets the class and one key of another class is enough to keep the map's own
  // order. Signed keys of different widths share a class, as asInt() reads them alike; a signed
  // and an unsigned key do not.
  for (const auto& entry : e) {
    if (classOf(entry.first.kind()) != c) return order;
  }
  auto sortBy = [&](auto less) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return less(e[a].first, e[b].first); });
  };
  switch (c) {
    case Class::Signed: sortBy([](const Value& a, const Value& b) { return a.asInt() < b.asInt(); }); break;
    case Class::Unsigned:
      sortBy([](const Value& a, const Value& b) { return a.asUint() < b.asUint(); });
      break;
    case Class::Float:
      sortBy([](const Value& a, const Value& b) { return a.asFloat() < b.asFloat(); });
      break;
    case Class::String:
      sortBy([](const Value& a, const Value& b) { return a.asString() < b.asString(); });
      break;
    case Class::Other: break;
  }
  return order;
}

// The growing buffers of an execution (variable stack, print scratch),
// kept per thread between executions so that an execution that fits in
// what the thread's earlier executions used allocates nothing. An execution
// that starts while another one runs on the same thread (a host function
// that executes a template) gets buffers of its own.
struct ExecutionBuffers {
  std::vector<Variable> vars;
  std::string scratch;
  std::string chain[2];  // alternating results of an escaper chain
};

class BorrowedBuffers {
 public:
  BorrowedBuffers() {
    // The first execution on a thread takes the thread's buffers and marks them as taken. One that
    // starts before it has ended must not share them: it would push its variables among those of
    // the outer execution and clear them all when it finishes.
    if (!threadBuffersInUse_) {
      threadBuffersInUse_ = true;
      borrowed_ = &threadBuffers_;
    } else {
      own_ = std::make_unique<ExecutionBuffers>();
      borrowed_ = own_.get();
    }
  }
  ~BorrowedBuffers() {
    // Buffers of its own go away with own_, and the mark must stay set, because the outer
    // execution still holds the thread's buffers.
    if (own_) return;
    borrowed_->vars.clear();  // drops the values, keeps the capacity
    threadBuffersInUse_ = false;
  }
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;
  ExecutionBuffers& get() { return *borrowed_; }

 private:
  static inline thread_local ExecutionBuffers threadBuffers_;
  static inline thread_local bool threadBuffersInUse_ = false;
  ExecutionBuffers* borrowed_;
  std::unique_ptr<ExecutionBuffers> own_;
};

// The state and the steps of one execution. Steps return false once execution has to stop, and by
// then error_ is set; callers pass the false up without undoing their changes to the variable
// stack or the current template. Nothing resets depth_, error_ or the variables for a second run,
// so each execution needs an object of its own.
class Executor {
 public:
  Executor(const TemplateSet& set, Writer& out, const FunctionTable* extra)
      : set_(set),
        out_(out),
        extra_(extra),
        stack_(kCallerStackBudget),
        vars_(buffers_.get().vars),
        scratch_(buffers_.get().scratch) {}

  support::Status run(std::string_view name, const Value& data) {
    // This shared pointer keeps the tree alive for the whole walk, while tree_, node_ and the
    // names on the variable stack refer into it without owning it.
    std::shared_ptr<Tree> tree = set_.tree(name);
    name_ = name;
    // The set's own name is let through even when it has no tree, so that it gets the "incomplete
    // or empty" error below rather than one about a missing association.
    if (!tree && name != set_.name() && !set_.contains(name)) {
      return Error("template: no template " + support::quote(name) + " associated with template " +
                   support::quote(set_.name()));
    }
    if (!tree || !tree->root) {
      // tree_ and node_ are still null here, so fail() writes the short form, with the template's
      // name in place of a position.
      fail(support::quote(name) + " is an incomplete or empty template");
      return *error_;
    }
    tree_ = tree.get();
    vars_.push_back({"$", data});
    // Dereferencing error_ relies on every false from the walk having recorded an error first.
    if (!walk(data, *tree_->root)) return *error_;
    return {};
  }

 protected:
  // ---- errors ----

  void at(const Node& n) { node_ = &n; }

  // Records `message` with the position and source of the current node.
  bool fail(const std::string& message) {
    // The first error wins; a later call while the walk unwinds changes nothing. The result is
    // false in both cases, so that a step can end with "return fail(...)".
    if (error_) return false;
    std::string text = "template: ";
    if (!node_ || !tree_) {
      text.append(name_).append(": ").append(message);
    } else {
      ErrorContext ctx = errorContext(*tree_, *node_);
      text.append(ctx.location).append(": executing ").append(support::quote(name_));
      text.append(" at <").append(ctx.context).append(">: ").append(message);
    }
    error_ = Error(std::move(text));
    return false;
  }

  // Runs `step` on a fresh stack segment.
  template <class F>
  bool onFreshSegment(F&& step) {
    // A false result has two causes: the step failed and has recorded its own error, or no segment
    // could be mapped and the step has no error to show. Only the second needs a message here,
    // since run() reads error_ after any failure.
    if (stack_.onFreshSegment(step)) return true;
    if (stack_.mapFailed() && !error_) fail("out of memory for a stack segment");
    return false;
  }

  bool write(std::string_view bytes) {
    // The short way for bytes that fit in the writer's room. When it returns false the same bytes
    // go to write() in full, so it must not have taken a part of them.
    if (out_.placeInRoom(bytes)) return true;
    auto s = out_.write(bytes);
    if (!s.ok()) {
      // Set directly and not through fail(), which would put a template position in front of the
      // writer's text.
      error_ = s.error();  // the writer's error, unchanged
      return false;
    }
    return true;
  }

  // ---- walking ----

  bool walk(const Value& dot, const Node& node) {
    // Checked at every node, because nested lists and branches recurse through here. The lambda
    // may capture by reference, as the step has finished by the time onFreshSegment() returns.
    if (stack_.low()) return onFreshSegment([&] { return walkNode(dot, node); });
    return walkNode(dot, node);
  }

  bool walkNode(const Value& dot, const Node& node) {
    at(node);
    switch (node.type()) {
      case NodeType::List:
        for (const NodePtr& n : node.as<ListNode>().nodes) {
          if (!walk(dot, *n)) return false;
        }
        return true;
      case NodeType::Text: return write(node.as<TextNode>().text);
      case NodeType::Action: {
        const auto& action = node.as<ActionNode>();
        Value v;
        if (!evalPipeline(dot, action.pipe.get(), v)) return false;
        // A pipeline that declares variables, as in {{$x := 1}}, has already pushed them in
        // evalPipeline() and prints nothing. They stay on the stack until the enclosing branch,
        // iteration or invocation cuts it back.
        if (!action.pipe->decl.empty()) return true;
        return printValue(node, v);
      }
      case NodeType::If:
      case NodeType::With: return walkIfOrWith(dot, node.as<BranchNode>());
      case NodeType::Range: return walkRange(dot, node.as<BranchNode>());
      case NodeType::Template: return walkTemplate(dot, node.as<TemplateNode>());
      default: return fail("unknown node: " + node.toSource());
    }
  }

  bool walkIfOrWith(const Value& dot, const BranchNode& node) {
    // Taken before the pipeline runs, so that variables it declares are visible in both branches
    // and dropped with those of the branch at the end.
    std::size_t mark = vars_.size();
    Value v;
    if (!evalPipeline(dot, node.pipe.get(), v)) return false;
    std::optional<bool> truth = truthOf(v);
    if (!truth) return fail("if/with can't use " + printed(v));
    bool ok = true;
    if (*truth) {
      // Only the main branch of a with gets the pipeline's value as dot; its else branch, and both
      // branches of an if, keep the current one.
      ok = walk(node.type() == NodeType::With ? v : dot, *node.list);
    } else if (node.elseList) {
      ok = walk(dot, *node.elseList);
    }
    vars_.resize(mark);
    return ok;
  }

  bool walkRange(const Value& dot, const BranchNode& node) {
    at(node);
    // Taken before the pipeline pushes the declared variables; rangeOver() takes a second mark
    // after them. The variables between the two marks live for the whole loop, those above the
    // second for one iteration.
    std::size_t mark = vars_.size();
    Value pipelineValue;
    if (!evalPipeline(dot, node.pipe.get(), pipelineValue)) return false;
    return rangeOver(
        pipelineValue, node.pipe->decl.size(), [&](const Value& elem) { return walk(elem, *node.list); },
        [&] { return !node.elseList || walk(dot, *node.elseList); }, mark);
  }

  // The iteration of range over `pipelineValue`: `body(element)` once per
  // element with the declared variables (the last declared gets the
  // element, the first of two the index or key) set, `otherwise()` when
  // nothing was iterated; variables from `mark` up are dropped at the end.
  template <class Body, class Otherwise>
  bool rangeOver(const Value& pipelineValue, std::size_t declared, Body&& body, Otherwise&& otherwise,
                 std::size_t mark) {
    // A reference into pipelineValue or what it refers to, so the caller has to keep pipelineValue
    // unchanged until the loop ends.
    const Value& val = followReferences(pipelineValue);
    std::size_t iterationMark = vars_.size();
    auto oneIteration = [&](const Value& index, const Value& elem) {
      // The declared variables are found by their place at the top of the stack. With "$i, $e"
      // declared and only "$" below them, the marks are 1 and 3: $e is slot 2 and $i is slot 1.
      // Both are overwritten for each element; before the first one they hold the whole pipeline
      // value.
      if (declared > 0) vars_[vars_.size() - 1].value = elem;
      if (declared > 1) vars_[vars_.size() - 2].value = index;
      bool ok = body(elem);
      // Drops what the body declared. Without this the next iteration would write its element and
      // index into the body's leftover variables instead of the declared ones.
      vars_.resize(iterationMark);
      return ok;
    };

    bool iterated = false;
    switch (val.kind()) {
      case Kind::List: {
        // Elements are held by the shared list, which `val` keeps alive.
        std::span<const Value> elems = val.elements();
        for (std::size_t i = 0; i < elems.size(); ++i) {
          if (!oneIteration(Value::integer(static_cast<std::int64_t>(i)), elems[i])) return false;
        }
        iterated = !elems.empty();
        break;
      }
      case Kind::Map: {
        const MapData* map = val.mapData();
        // A null map, like an empty one, counts as nothing iterated and leads to otherwise().
        if (!map || map->size() == 0) break;
        for (std::size_t i : rangeOrder(*map)) {
          const auto& entry = map->entries()[i];
          if (!oneIteration(entry.first, entry.second)) return false;
        }
        iterated = true;
        break;
      }
      case Kind::Channel: {
        Channel* ch = val.channel();
        if (!ch) break;
        std::int64_t i = 0;
        // The number of elements is unknown until receive() returns nothing, so i serves both as
        // the index and as the sign that something was iterated.
        while (std::optional<Value> elem = ch->receive()) {
          if (!oneIteration(Value::integer(i), *elem)) return false;
          ++i;
        }
        iterated = i > 0;
        break;
      }
      // No value iterates zero times and takes the else branch; other kinds without a case here
      // are an error.
      case Kind::Invalid: break;
      default: return fail("range can't iterate over " + printed(val));
    }
    bool ok = iterated || otherwise();
    vars_.resize(mark);
    return ok;
  }

  bool walkTemplate(const Value& dot, const TemplateNode& node) {
    at(node);
    std::shared_ptr<Tree> tree = set_.tree(node.name);
    // A name the set lacks fails before the pipeline is evaluated. A name that is known but has no
    // tree passes this test and fails only after the pipeline, so an error in the pipeline is
    // reported first.
    if (!tree && !set_.contains(node.name)) {
      return fail("template " + support::quote(node.name) + " not defined");
    }
    // The entry template runs at depth 0, so 100000 nested invocations are allowed and the next
    // one fails. The test comes before the pipeline, whose value would not be used.
    if (depth_ == kMaxTemplateDepth) {
      return fail("exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
    }
    Value newDot;
    if (!evalPipeline(dot, node.pipe.get(), newDot)) return false;
    if (!tree || !tree->root) {
      // Evaluating the pipeline has moved the current node, and the error belongs to the template
      // action.
      at(node);
      return fail(support::quote(node.name) + " is an incomplete or empty template");
    }
    return invoke(node, tree.get(), node.name, newDot, [&] { return walk(newDot, *tree->root); });
  }

  // Runs `body` as the invoked template `name` (of tree `tree`) at one
  // level deeper, with a variable frame holding only "$" bound to `newDot`.
  template <class Body>
  bool invoke(const TemplateNode& node, const Tree* tree, std::string_view name, const Value& newDot,
              Body&& body) {
    // The invoked template sees no variables of its caller.
    const std::size_t callerBase = frameBase_;
    const std::size_t callerSize = vars_.size();
    // Lookups stop at frameBase_, which hides the caller's variables while they stay on the same
    // stack below it. If the caller has 3 variables, the new "$" is slot 3 and the search never
    // goes below it.
    frameBase_ = callerSize;
    vars_.push_back({"$", newDot});
    const Tree* callerTree = tree_;
    std::string_view callerName = name_;
    tree_ = tree;
    name_ = name;
    ++depth_;
    bool ok = body();
    --depth_;
    if (!ok) return false;  // the error names the invoked template
    tree_ = callerTree;
    name_ = callerName;
    vars_.resize(callerSize);
    frameBase_ = callerBase;
    // The body left node_ pointing into the invoked tree, while tree_ is the caller's again; an
    // error position is computed from the two together, so they must match.
    at(node);
    return true;
  }

  // ---- pipelines and commands ----

  bool evalPipeline(const Value& dot, const PipeNode* pipe, Value& out) {
    if (!pipe) {
      out = Value();
      return true;
    }
    if (stack_.low()) return onFreshSegment([&] { return evalPipelineHere(dot, *pipe, out); });
    return evalPipelineHere(dot, *pipe, out);
  }

  bool evalPipelineHere(const Value& dot, const PipeNode& pipe, Value& out) {
    at(pipe);
    Value value;
    bool first = true;
    for (const auto& cmd : pipe.cmds) {
      // A separate value, because the command reads the previous result through the pointer to
      // value while it fills in its own.
      Value next;
      if (!evalCommand(dot, *cmd, first ? nullptr : &value, next)) return false;
      value = std::move(next);
      unboxAny(value);
      first = false;
    }
    // Pushed after all commands have run, so {{$x := $x}} reads the older $x. Each declared name
    // gets the same value here; rangeOver() replaces them per element.
    for (const auto& variable : pipe.decl) vars_.push_back({variable->names[0], value});
    out = std::move(value);
    return true;
  }

  bool notAFunction(const Node& head, Args args, const Value* final) {
    if (!args.empty() || final) return fail("can't give argument to non-function " + head.toSource());
    return true;
  }

  bool evalCommand(const Value& dot, const CommandNode& cmd, const Value* final, Value& out) {
    // The parser has to supply at least one word per command; the head decides how the rest is
    // used. The kinds in this first switch deal with operands themselves, the literals below
    // accept neither operands nor a piped value.
    const Node& head = *cmd.args[0];
    Args args = Args(cmd.args).subspan(1);
    switch (head.type()) {
      case NodeType::Field: return evalFieldNode(dot, head.as<FieldNode>(), args, final, out);
      case NodeType::Chain: return evalChainNode(dot, head.as<ChainNode>(), args, final, out);
      case NodeType::Identifier: return evalFunction(dot, head.as<IdentifierNode>(), cmd, args, final, out);
      case NodeType::Pipe:
        // A parenthesized pipeline holds all its operands itself.
        return evalPipeline(dot, &head.as<PipeNode>(), out);
      case NodeType::Variable: return evalVariableNode(dot, head.as<VariableNode>(), args, final, out);
      default: break;
    }
    at(head);
    if (!notAFunction(head, args, final)) return false;
    switch (head.type()) {
      case NodeType::Bool: out = Value::boolean(head.as<BoolNode>().value); return true;
      case NodeType::Dot: out = dot; return true;
      case NodeType::Nil: return fail("nil is not a command");
      case NodeType::Number: return idealConstant(head.as<NumberNode>(), out);
      case NodeType::String: out = Value::string(head.as<StringNode>().text); return true;
      default: return fail("can't evaluate command " + support::quote(head.toSource()));
    }
  }

  bool idealConstant(const NumberNode& n, Value& out) {
    at(n);
    if (n.isComplex) {
      out = Value::complex(n.complexValue);
    } else if (n.isFloat && !isHexInt(n.text) && !isRuneInt(n.text) &&
               n.text.find_first_of(".eEpP") != std::string::npos) {
      out = Value::floating(n.float64Value);
    } else if (n.isInt) {
      // Tested before isUint, so a literal fitting both is a plain integer. One that only fits
      // unsigned is an error here, since there is no parameter type that could ask for an unsigned
      // value.
      out = Value::integer(n.int64Value);
    } else if (n.isUint) {
      return fail(n.text + " overflows int");
    } else {
      out = Value();
    }
    return true;
  }

  const Value* variable(std::string_view name) {
    // Searches from the newest entry down, so an inner declaration hides an outer one of the same
    // name. With 5 entries and frameBase_ at 3 it looks at slots 4 and 3. The pointer returned is
    // valid only until the stack changes.
    for (std::size_t i = vars_.size(); i-- > frameBase_;) {
      if (vars_[i].name == name) return &vars_[i].value;
    }
    return nullptr;
  }

  bool evalVariableNode(const Value& dot, const VariableNode& node, Args args, const Value* final,
                        Value& out) {
    at(node);
    const Value* value = variable(node.names[0]);
    if (!value) return fail("undefined variable: " + node.names[0]);
    if (node.names.size() == 1) {
      if (!notAFunction(node, args, final)) return false;
      out = *value;
      return true;
    }
    // Copied out of the stack, because evaluating operands can push variables and move the
    // vector's storage.
    Value receiver = *value;
    return evalFieldChain(dot, receiver, node, std::span(node.names).subspan(1), args, final, out);
  }

  bool evalFieldNode(const Value& dot, const FieldNode& node, Args args, const Value* final, Value& out) {
    at(node);
    return evalFieldChain(dot, dot, node, node.names, args, final, out);
  }

  bool evalChainNode(const Value& dot, const ChainNode& chain, Args args, const Value* final, Value& out) {
    at(chain);
    if (chain.node->type() == NodeType::Nil) {
      return fail("indirection through explicit nil in " + chain.toSource());
    }
    Value head;
    // A null type asks for the value as it is, without a check against any parameter.
    if (!evalArg(dot, nullptr, *chain.node, head)) return false;
    return evalFieldChain(dot, head, chain, chain.fields, args, final, out);
  }

  bool evalFieldChain(const Value& dot, const Value& receiver, const Node& node,
                      std::span<const std::string> names, Args args, const Value* final, Value& out) {
    Value current = receiver;
    // All names but the last are plain accesses; operands and the piped value belong to the last.
    // In ".A.B 1" the 1 goes to B. At least one name is required, as back() is read below.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      Value next;
      if (!evalField(dot, names[i], node, {}, nullptr, current, next)) return false;
      current = std::move(next);
    }
    return evalField(dot, names.back(), node, args, final, current, out);
  }

  // Field access of `name` on `receiver`: an operation, a record field, or
  // the entry of a string-keyed map.
  bool evalField(const Value& dot, const std::string& name, const Node& node, Args args, const Value* final,
                 const Value& receiver, Value& out) {
    // A chain that has run into no value, for instance through an absent map key, goes on yielding
    // no value instead of failing.
    if (!receiver.isValid()) {
      out = Value();
      return true;
    }
    const std::string& typeName = receiver.type()->name();
    const Value* target = &receiver;
    const Value* lastReference = nullptr;
    // Follows references of any depth and stops at a nil one, which then is the target itself.
    // lastReference is the reference directly before the target, so operations defined on it can
    // be found too.
    while (target->kind() == Kind::Reference && !target->isNil()) {
      lastReference = target;
      target = &target->target();
    }
    // Other kinds that can be nil are left out: a nil map has its own case below and reads as a
    // map without entries.
    bool isNil = target->isNil() && (target->kind() == Kind::Reference || target->kind() == Kind::Interface);
    if (target->kind() == Kind::Interface && isNil)
      return fail("nil pointer evaluating " + typeName + "." + name);
    if (!target->isValid()) {  // a reference to no value
      out = Value();
      return true;
    }

    // Operations of the value's type, then of the reference it was reached by.
    if (const Function* m = target->type()->method(name)) {
      // Operations are looked up before fields and before the nil check on references, so one
      // defined on a reference type can be called with a nil receiver.
      return evalCall(dot, *m, target, node, name, args, final, out);
    }
    if (lastReference) {
      if (const Function* m = lastReference->type()->method(name)) {
        return evalCall(dot, *m, lastReference, node, name, args, final, out);
      }
    }
    bool hasArgs = !args.empty() || final;
    switch (target->kind()) {
      case Kind::Record: {
        int index = target->type()->fieldIndex(name);
        if (index < 0) break;
        if (!isExportedName(name)) {
          return fail(name + " is an unexported field of struct type " + typeName);
        }
        if (hasArgs) return fail(name + " has arguments but cannot be invoked as function");
        out = target->fields()[static_cast<std::size_t>(index)];
        return true;
      }
      case Kind::Map: {
        const Type* keyType = target->type()->key();
        // Only maps whose key type is string or any can hold the name as a key; others end in the
        // "can't evaluate field" error.
        if (keyType != Type::stringType() && !keyType->isAny()) break;
        if (hasArgs) return fail(name + " is not a method but has arguments");
        const MapData* map = target->mapData();
        const Value* found = map ? map->findString(name) : nullptr;
        out = found ? *found : Value();  // an absent key gives no value
        return true;
      }
      case Kind::Reference: {  // nil
        const Type* elem = target->type()->elem();
        // A nil reference to a record type that has neither a field nor an operation of this name
        // gets the "can't evaluate field" error, as a non-nil one would; the nil pointer error is
        // for the remaining cases.
        if (elem->kind() == Kind::Record && elem->fieldIndex(name) < 0 && !elem->method(name)) break;
        return fail("nil pointer evaluating " + typeName + "." + name);
      }
      default: break;
    }
    return fail("can't evaluate field " + name + " in type " + typeName);
  }

  const Function* findFunction(std::string_view name) const {
    if (const Function* f = builtinFunctions().find(name)) return f;
    if (extra_) return extra_->find(name);
    return nullptr;
  }

  bool evalFunction(const Value& dot, const IdentifierNode& id, const Node& cmd, Args args,
                    const Value* final, Value& out) {
    at(id);
    const Function* f = findFunction(id.name);
    if (!f) return fail(support::quote(id.name) + " is not a defined function");
    return evalCall(dot, *f, nullptr, cmd, id.name, args, final, out);
  }

  // Calls `f` (an operation of `receiver` when given) with the operands
  // `args` and the piped value `final`.
  bool evalCall(const Value& dot, const Function& f, const Value* receiver, const Node& node,
                const std::string& name, Args args, const Value* final, Value& out) {
    // Counts the operands and the piped value but not the receiver, which the parameter list does
    // not include either. For {{3 | printf "%d-%d" 2}} there are 2 operands and 1 piped value, so
    // numIn is 3; with one fixed parameter, numFixed is 1.
    std::size_t numIn = args.size() + (final ? 1 : 0);
    std::size_t numParams = f.params().size();
    std::size_t numFixed = args.size();
    if (f.isVariadic()) {
      numFixed = numParams - 1;
      if (numIn < numFixed) {
        return fail("wrong number of args for " + name + ": want at least " + std::to_string(numFixed) +
                    " got " + std::to_string(numIn));
      }
    } else if (numIn != numParams) {
      return fail("wrong number of args for " + name + ": want " + std::to_string(numParams) + " got " +
                  std::to_string(numIn));
    }
    if (!f.hasCallableResults()) {
      return fail("can't call method/function " + support::quote(name) + " with " +
                  std::to_string(f.results().size()) + " results");
    }
    // A receiver takes slot 0 and shifts the operands up by one.
    std::size_t offset = receiver ? 1 : 0;
    ArgumentBuffer argv(numIn + offset);
    if (receiver) argv[0] = *receiver;
    std::size_t i = 0;
    // The second condition matters when the piped value fills a fixed parameter: in {{"x" |
    // printf}} numFixed is 1 but there are no operands to read.
    for (; i < numFixed && i < args.size(); ++i) {
      if (!evalArg(dot, f.params()[i], *args[i], argv[offset + i])) return false;
    }
    if (f.isVariadic()) {
      // The variadic parameter is declared as a list; each extra operand is checked against its
      // element type.
      const Type* tail = f.params().back()->elem();
      for (; i < args.size(); ++i) {
        if (!evalArg(dot, tail, *args[i], argv[offset + i])) return false;
      }
    }
    if (final) {
      // By now i equals the number of operands, so the piped value lands in the last slot, and its
      // type is looked up by that position.
      const Type* t = f.paramTypeAt(numIn - 1);
      if (!validateType(*final, t, argv[offset + i])) return false;
    }
    auto result = f.invoke(argv.span());
    if (!result.ok()) {
      // Evaluating the operands moved the current node; the error of the call is reported at the
      // call.
      at(node);
      return fail("error calling " + name + ": " + result.error().text());
    }
    out = std::move(result.value());
    // A function whose result is an interface may return no value; it is given the interface type
    // back as a typed nil. Between commands unboxAny() removes it again for any, but an operand
    // evaluated by evalArg() keeps it.
    if (!out.isValid() && f.results()[0]->kind() == Kind::Interface)
      out = Value::nilInterface(f.results()[0]);
    return true;
  }

  // ---- arguments ----

  // Checks that `value` fits a parameter of type `typ` (null: any, as is).
  bool validateType(const Value& value, const Type* typ, Value& out) {
    // No value has no type to compare. It passes as it is when no type is asked for, becomes the
    // zero value of a type that can be nil, and fails for the rest.
    if (!value.isValid()) {
      if (!typ) {
        out = Value();
        return true;
      }
      if (typ->canBeNil()) {
        out = Value::zero(typ);
        return true;
      }
      return fail("invalid value; expected " + typ->name());
    }
    if (!typ || assignableTo(value.type(), typ)) {
      out = value;
      return true;
    }
    // One step through a reference is allowed.
    if (value.kind() == Kind::Reference && assignableTo(value.type()->elem(), typ)) {
      if (value.isNil()) return fail("dereference of nil pointer of type " + typ->name());
      out = value.target();
      return true;
    }
    return fail("wrong type for value; expected " + typ->name() + "; got " + std::string(value.typeName()));
  }

  bool evalArg(const Value& dot, const Type* typ, const Node& n, Value& out) {
    at(n);
    Value v;
    // These kinds produce a value first and have it checked against the parameter by
    // validateType(). What is left after the switch are literals, which are built directly in the
    // parameter's type.
    switch (n.type()) {
      case NodeType::Dot: return validateType(dot, typ, out);
      case NodeType::Nil:
        if (!typ || typ->canBeNil()) {
          out = typ ? Value::zero(typ) : Value();
          return true;
        }
        return fail("cannot assign nil to " + typ->name());
      case NodeType::Field:
        return evalFieldNode(dot, n.as<FieldNode>(), {}, nullptr, v) && validateType(v, typ, out);
      case NodeType::Variable:
        return evalVariableNode(dot, n.as<VariableNode>(), {}, nullptr, v) && validateType(v, typ, out);
      case NodeType::Pipe: return evalPipeline(dot, &n.as<PipeNode>(), v) && validateType(v, typ, out);
      case NodeType::Identifier:
        return evalFunction(dot, n.as<IdentifierNode>(), n, {}, nullptr, v) && validateType(v, typ, out);
      case NodeType::Chain:
        return evalChainNode(dot, n.as<ChainNode>(), {}, nullptr, v) && validateType(v, typ, out);
      default: break;
    }
    // A literal without a parameter type is treated as one for an any parameter.
    if (!typ) typ = Type::any();
    Kind k = typ->kind();
    if (k == Kind::Bool) {
      if (n.type() != NodeType::Bool) return fail("expected bool; found " + n.toSource());
      out = Value::boolean(n.as<BoolNode>().value, typ);
      return true;
    }
    const NumberNode* number = n.type() == NodeType::Number ? &n.as<NumberNode>() : nullptr;
    if (isComplexKind(k)) {
      if (!number || !number->isComplex) return fail("expected complex; found " + n.toSource());
      out = Value::complex(number->complexValue, typ);
      return true;
    }
    if (isFloatKind(k)) {
      if (!number || !number->isFloat) return fail("expected float; found " + n.toSource());
      out = Value::floating(number->float64Value, typ);
      return true;
    }
    if (isSignedIntKind(k)) {
      // Each number kind tests the flag of the form it needs, so a literal that has no such form
      // is refused instead of converted.
      if (!number || !number->isInt) return fail("expected integer; found " + n.toSource());
      out = convertSigned(number->int64Value, typ);
      return true;
    }
    if (isUnsignedIntKind(k)) {
      if (!number || !number->isUint) return fail("expected unsigned integer; found " + n.toSource());
      out = convertUnsigned(number->uint64Value, typ);
      return true;
    }
    if (k == Kind::String) {
      if (n.type() != NodeType::String) return fail("expected string; found " + n.toSource());
      out = Value::string(n.as<StringNode>().text, typ);
      return true;
    }
    // Literals fit an interface parameter only if it is any, and then take the type they would
    // have as a command of their own.
    if (k == Kind::Interface && typ->isAny()) {
      switch (n.type()) {
        case NodeType::Bool: out = Value::boolean(n.as<BoolNode>().value); return true;
        case NodeType::Number: return idealConstant(*number, out);
        case NodeType::String: out = Value::string(n.as<StringNode>().text); return true;
        default: break;
      }
    }
    return fail("can't handle " + n.toSource() + " for arg of type " + typ->name());
  }

  // Keeps the low bits that fit the parameter's width and sets its type: 200 for an Int8 becomes
  // -56. Kinds not listed pass the number on unchanged.
  static Value convertSigned(std::int64_t x, const Type* typ) {
    switch (typ->kind()) {
      case Kind::Int8: return Value::integer(static_cast<std::int8_t>(x), typ);
      case Kind::Int16: return Value::integer(static_cast<std::int16_t>(x), typ);
      case Kind::Int32: return Value::integer(static_cast<std::int32_t>(x), typ);
      default: return Value::integer(x, typ);
    }
  }

  static Value convertUnsigned(std::uint64_t x, const Type* typ) {
    switch (typ->kind()) {
      case Kind::Uint8: return Value::unsignedInt(static_cast<std::uint8_t>(x), typ);
      case Kind::Uint16: return Value::unsignedInt(static_cast<std::uint16_t>(x), typ);
      case Kind::Uint32: return Value::unsignedInt(static_cast<std::uint32_t>(x), typ);
      default: return Value::unsignedInt(x, typ);
    }
  }

  // ---- printing ----

  static std::string printed(const Value& v) {
    std::string s;
    // Used for error messages, so a value that can't be printed is replaced by its type name
    // instead of causing a second error.
    if (!appendPrinted(s, v)) s = "<" + std::string(v.typeName()) + " value>";
    return s;
  }

  bool printValue(const Node& node, const Value& v) {
    at(node);
    // Plain strings go straight to the writer without a copy into scratch_. A string type with
    // operations takes the general way, where appendPrinted() decides on its text.
    if (v.kind() == Kind::String && v.type()->methods().empty()) return write(v.asString());
    scratch_.clear();
    if (!appendPrinted(scratch_, v)) {
      return fail("can't print " + node.toSource() + " of type " +
                  std::string(followReferences(v).typeName()));
    }
    return write(scratch_);
  }

  const TemplateSet& set_;
  Writer& out_;
  const FunctionTable* extra_;
  StackBudget stack_;
  const Tree* tree_ = nullptr;
  std::string_view name_;
  const Node* node_ = nullptr;
  // Has to be declared before vars_ and scratch_: members are initialized in this order, and those
  // two are references into the buffers it hands out.
  BorrowedBuffers buffers_;
  // The variables of every active template invocation; the current
  // invocation's are those from frameBase_ up.
  std::vector<Variable>& vars_;
  std::size_t frameBase_ = 0;
  int depth_ = 0;
  std::optional<Error> error_;
  std::string& scratch_;
};

}  // namespace tmpl::detail
