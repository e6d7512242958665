/*
 * Compiles the set on each call and executes the named template in the resulting program; the
 * overload without a name passes the set's own, and the tree-walking entry point gives one
 * Executor a single run without compiling anything.
 */
#include "template/exec/exec.h"

#include "template/exec/executor.h"
#include "template/exec/program.h"

namespace tmpl {

support::Status execute(const TemplateSet& set, std::string_view name, Writer& out, const Value& data,
                        const FunctionTable* extra) {
  return Program::compile(set, extra)->execute(name, out, data);
}

support::Status execute(const TemplateSet& set, Writer& out, const Value& data, const FunctionTable* extra) {
  return execute(set, set.name(), out, data, extra);
}

support::Status executeTreeWalk(const TemplateSet& set, std::string_view name, Writer& out, const Value& data,
                                const FunctionTable* extra) {
  detail::Executor executor(set, out, extra);
  return executor.run(name, data);
}

}  // namespace tmpl
