// The compiled form of a template set: every template's tree turned once
// into a flat sequence of operations that an execution runs without looking
// anything up by name.
//
// Compiling resolves what the tree walk finds anew at every execution:
// adjacent literal texts are joined into one write; function names are
// resolved to the functions of the table; calls whose number of arguments
// fits are checked once; literal operands become ready values; template
// invocations point at the invoked template's operations; chains of
// functions with a direct text form (the HTML escapers, "html", "js",
// "urlquery") run on the bytes of a plain string without building values.
// What needs the data to decide (fields, variables, arguments of other
// kinds, calls whose arity is wrong, literals that do not convert) keeps its
// tree node and is evaluated by the tree walk's own code at that point, so
// errors read the same and name the same positions.
//
// A Program holds the trees it was made from and is immutable once built:
// many threads may execute it at once, without locks and without touching
// a shared counter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "template/exec/functions.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"
#include "template/parse/template_set.h"

namespace tmpl {

namespace detail {
struct CompiledTemplate;
}

class Program {
 public:
  // Compiles every template of `set` as it stands now; functions are looked
  // up among the built-ins first, then in `extra`. The set and `extra` must
  // outlive the program; later changes to the set do not reach it.
  static std::unique_ptr<const Program> compile(const TemplateSet& set, const FunctionTable* extra = nullptr);

  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Executes the template `name` (the set's own template) with `data`, with
  // the output, errors and positions of tmpl::execute on the set.
  support::Status execute(std::string_view name, Writer& out, const Value& data) const;
  support::Status execute(Writer& out, const Value& data) const;

  // The compiled template of that name; null for a name the set lacked.
  const detail::CompiledTemplate* find(std::string_view name) const;
  const std::string& setName() const { return setName_; }
  const TemplateSet& set() const { return set_; }
  const FunctionTable* extraFunctions() const { return extra_; }

 private:
  Program(const TemplateSet& set, const FunctionTable* extra);

  const TemplateSet& set_;
  const FunctionTable* extra_;
  std::string setName_;
  // Sorted by name; the operations of one template point into others.
  std::vector<std::unique_ptr<detail::CompiledTemplate>> templates_;
  const detail::CompiledTemplate* own_ = nullptr;  // the set's own template
  std::vector<std::shared_ptr<Tree>> trees_;       // keeps every node the operations name alive
};

}  // namespace tmpl
