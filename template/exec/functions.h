// Functions as values: the built-ins, the host's functions and operations on
// host types, and the HTML mode's escapers all have this one shape.
//
// A function has a name (used in messages), parameter types (the last one a
// list type when the function takes a variable tail; "any" parameters take
// every value), result types (one value, or a value and an error), and the
// C++ callable that does the work. Execution converts every argument to its
// parameter's type before the call, so a callable sees exactly its declared
// parameters (the variable tail spread out as further arguments).
#pragma once

#include <functional>
#include <unordered_map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "template/exec/value.h"

namespace tmpl {

class FormatPlan;

class Function {
 public:
  // Returns the function's value or the error it reports. For an operation
  // of a type, args[0] is the receiver.
  using Callable = std::function<support::Result<Value>(std::span<const Value> args)>;

  // `params`: the parameter types; with `variadic` the last one is the list
  // type of the tail (Type::listOf(elem)). `results`: {T} or {T, error} for
  // a callable function; other shapes can be declared (host data may hold
  // them) but execution refuses to call them.
  Function(std::string name, std::vector<const Type*> params, bool variadic, std::vector<const Type*> results,
           Callable callable);

  const std::string& name() const { return name_; }
  const std::vector<const Type*>& params() const { return type_->params(); }
  bool isVariadic() const { return type_->isVariadic(); }
  const std::vector<const Type*>& results() const { return type_->results(); }
  // The function's type ("func(string) string").
  const Type* type() const { return type_; }

  // Parameters before the variable tail.
  std::size_t fixedParamCount() const;
  // Type of argument `i` (the tail's element type past the fixed ones).
  const Type* paramTypeAt(std::size_t i) const;
  // True when the results are one value, or a value and an error.
  bool hasCallableResults() const;
  bool returnsError() const;

  support::Result<Value> invoke(std::span<const Value> args) const { return callable_(args); }

  // A direct form of the function for the commonest call: one argument that
  // is a plain string (type "string"). When set, such a call's result is the
  // plain string that the transform appends to `out` from the argument's
  // bytes, or, when it returns false (appending nothing), the argument's
  // text itself; it never fails, so compiled pipelines can run a chain of
  // such calls on bytes alone.
  // With `scalarsByPrintedForm`, a call with one boolean or number of a
  // type without operations gives the transform of its printed form too.
  using TextTransform = bool (*)(std::string_view text, std::string& out);
  TextTransform textTransform() const { return textTransform_; }
  bool transformsPrintedScalars() const { return scalarsByPrintedForm_; }
  // Only while the function is being built.
  void setTextTransform(TextTransform transform, bool scalarsByPrintedForm) {
    textTransform_ = transform;
    scalarsByPrintedForm_ = scalarsByPrintedForm;
  }

  // A direct form for a function that always returns a plain string and
  // never fails: it appends that string to `out` (args as for invoke).
  using TextAppender = void (*)(std::span<const Value> args, std::string& out);
  TextAppender textAppender() const { return textAppender_; }
  void setTextAppender(TextAppender appender) { textAppender_ = appender; }

  // For a text-making function whose first argument is a format (printf):
  // the text appender with that format parsed once, into `plan`, for the
  // number of arguments after it.
  using PlannedAppender = void (*)(const FormatPlan& plan, std::span<const Value> args, std::string& out);
  PlannedAppender plannedAppender() const { return plannedAppender_; }
  void setPlannedAppender(PlannedAppender appender) { plannedAppender_ = appender; }

  // A direct form for the commonest arguments (plain strings, ints): sets
  // `out` to what invoke would return and gives true, or gives false and
  // leaves the call to invoke.
  using QuickCall = bool (*)(std::span<const Value> args, Value& out);
  QuickCall quickCall() const { return quickCall_; }
  void setQuickCall(QuickCall quick) { quickCall_ = quick; }

  // True when the result depends on the arguments alone and calling has no
  // effect, so that a call with literal arguments may run once, at compile
  // time (every built-in but "call", the HTML escapers).
  bool isPure() const { return pure_; }
  void setPure(bool pure) { pure_ = pure; }

 private:
  std::string name_;
  const Type* type_;
  Callable callable_;
  TextTransform textTransform_ = nullptr;
  bool scalarsByPrintedForm_ = false;
  TextAppender textAppender_ = nullptr;
  PlannedAppender plannedAppender_ = nullptr;
  QuickCall quickCall_ = nullptr;
  bool pure_ = false;
};

using FunctionPtr = std::shared_ptr<const Function>;

// Convenience builders for the usual shapes.
FunctionPtr makeFunction(std::string name, std::vector<const Type*> params, const Type* result,
                         Function::Callable callable);  // results {result}
FunctionPtr makeFunctionWithError(std::string name, std::vector<const Type*> params, const Type* result,
                                  Function::Callable callable);  // {result, error}
// A function taking any number of values of any type.
std::shared_ptr<Function> makeVariadicAnyFunction(std::string name, const Type* result, bool withError,
                                    Function::Callable callable, Function::TextTransform transform = nullptr,
                                    bool scalarsByPrintedForm = false, bool pure = false);

// A table from names to functions. Read-only once built, so one table may be
// shared by every execution.
class FunctionTable {
 public:
  // Adds or replaces the function under `name` (the function's own name by
  // default).
  void add(FunctionPtr function);
  void add(std::string name, FunctionPtr function);

  const Function* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The names, sorted.
  std::vector<std::string> names() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, FunctionPtr, NameHash, std::equal_to<>> functions_;
};

}  // namespace tmpl
