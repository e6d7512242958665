/*
 * Builds function values and keeps them in a table by name. The constructor folds parameter and
 * result types into one function type, and the arity and result checks read them back from there.
 * The builders produce the usual result shapes, and the table shares ownership of what it is
 * given, handing out plain pointers on lookup.
 */
#include "template/exec/functions.h"

#include <algorithm>

namespace tmpl {

Function::Function(std::string name, std::vector<const Type*> params, bool variadic,
                   std::vector<const Type*> results, Callable callable)
    : name_(std::move(name)),
      type_(Type::functionType(std::move(params), variadic, std::move(results))),
      callable_(std::move(callable)) {}

std::size_t Function::fixedParamCount() const {
  // The tail's list type is the last parameter, so a variadic function with two parameters has one
  // fixed; the zero test stops the unsigned count from wrapping.
  std::size_t n = params().size();
  return isVariadic() && n > 0 ? n - 1 : n;
}

// An index past the fixed parameters is valid only for a variadic function, since it reads the
// last parameter as a list: with one fixed parameter, indexes 1, 2 and beyond all give the tail's
// element type.
const Type* Function::paramTypeAt(std::size_t i) const {
  if (i < fixedParamCount()) return params()[i];
  return params().back()->elem();
}

bool Function::hasCallableResults() const {
  const auto& r = results();
  // Types are compared by pointer, so the second result must be the very object Type::error()
  // returns.
  return r.size() == 1 || (r.size() == 2 && r[1] == Type::error());
}

bool Function::returnsError() const { return results().size() == 2 && results()[1] == Type::error(); }

FunctionPtr makeFunction(std::string name, std::vector<const Type*> params, const Type* result,
                         Function::Callable callable) {
  return std::make_shared<const Function>(std::move(name), std::move(params), false,
                                          std::vector<const Type*>{result}, std::move(callable));
}

FunctionPtr makeFunctionWithError(std::string name, std::vector<const Type*> params, const Type* result,
                                  Function::Callable callable) {
  return std::make_shared<const Function>(std::move(name), std::move(params), false,
                                          std::vector<const Type*>{result, Type::error()},
                                          std::move(callable));
}

std::shared_ptr<Function> makeVariadicAnyFunction(std::string name, const Type* result, bool withError,
                                    Function::Callable callable, Function::TextTransform transform,
                                    bool scalarsByPrintedForm, bool pure) {
  std::vector<const Type*> results{result};
  if (withError) results.push_back(Type::error());
  // The sole parameter is the tail, so no argument is required. The object stays non-const to let
  // setters run before it is shared.
  auto f = std::make_shared<Function>(std::move(name), std::vector<const Type*>{Type::listOf(Type::any())},
                                      true, std::move(results), std::move(callable));
  f->setTextTransform(transform, scalarsByPrintedForm);
  f->setPure(pure);
  return f;
}

void FunctionTable::add(FunctionPtr function) {
  // Copied before the pointer is moved from, as the name lives inside the function.
  std::string name = function->name();
  add(std::move(name), std::move(function));
}

void FunctionTable::add(std::string name, FunctionPtr function) {
  // Replacing an entry drops the table's hold on the old function, so pointers from an earlier
  // find may dangle.
  functions_.insert_or_assign(std::move(name), std::move(function));
}

const Function* FunctionTable::find(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second.get();
}

std::vector<std::string> FunctionTable::names() const {
  std::vector<std::string> out;
  out.reserve(functions_.size());
  for (const auto& [name, f] : functions_) out.push_back(name);
  // Hash map order is unspecified; sorting makes the list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tmpl
