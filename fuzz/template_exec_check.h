// The compiled form of execution against the tree walk: both run every
// template of a set with a few data values, and must write the same bytes
// and end with the same error text (or none).
#pragma once

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "template/exec/exec.h"
#include "template/exec/program.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"
#include "template/parse/template_set.h"

namespace fuzz {

class CollectingWriter : public tmpl::Writer {
 public:
  support::Status write(std::string_view bytes) override {
    bytes_ += bytes;
    return {};
  }
  std::string bytes_;
};

// Data values that reach the different paths of execution: a plain string
// (the servers' data), one with HTML-special characters, a number, no value,
// and a list holding records of two types with fields of the same names at
// other positions and a map, which field chains meet in turn.
inline const std::vector<tmpl::Value>& executionData() {
  static const std::vector<tmpl::Value> data = [] {
    using tmpl::Type;
    using tmpl::Value;
    const Type* a = &Type::record("A", {{"A", Type::stringType()}, {"B", Type::intType()}});
    const Type* b =
        &Type::record("B", {{"B", Type::intType()}, {"A", Type::stringType()}, {"x", Type::intType()}});
    const Value ra = Value::record(a, {Value::string("a<"), Value::integer(1)});
    const Value rb = Value::record(b, {Value::integer(0), Value::string("b&"), Value::integer(3)});
    const Value map = Value::map(Type::mapOf(Type::stringType(), Type::any()),
                                 {{Value::string("A"), ra}, {Value::string("B"), rb}});
    std::vector<Value> d;
    d.push_back(Value::string("Quendo"));
    d.push_back(Value::string("<a href=\"x?y=1&z\">'caf\xc3\xa9'</a> and a longer tail"));
    d.push_back(Value::integer(-42));
    d.push_back(Value());
    d.push_back(
        Value::list(Type::listOf(Type::any()), {Value::string("a"), ra, rb, map, Value::reference(rb)}));
    return d;
  }();
  return data;
}

inline std::string describe(const support::Status& s, const std::string& out) {
  return (s.ok() ? std::string("ok") : "error " + s.error().text()) + "\n  output " + out;
}

// Runs `name` of `set` both ways with each data value and compares.
inline void checkCompiledMatchesTreeWalk(const tmpl::TemplateSet& set, const tmpl::FunctionTable* extra) {
  auto program = tmpl::Program::compile(set, extra);
  for (const tmpl::TemplateEntry& entry : set.templates()) {
    for (const tmpl::Value& data : executionData()) {
      CollectingWriter walked;
      support::Status walkStatus = tmpl::executeTreeWalk(set, entry.name, walked, data, extra);
      CollectingWriter compiled;
      support::Status compiledStatus = program->execute(entry.name, compiled, data);
      const std::string detail = entry.name + "\n tree walk: " + describe(walkStatus, walked.bytes_) +
                                 "\n compiled: " + describe(compiledStatus, compiled.bytes_);
      FUZZ_CHECK_MSG(walkStatus.ok() == compiledStatus.ok(), detail);
      FUZZ_CHECK_MSG(walkStatus.ok() || walkStatus.error().text() == compiledStatus.error().text(), detail);
      FUZZ_CHECK_MSG(walked.bytes_ == compiled.bytes_, detail);
      // Recursion to the depth limit is slow; one data value shows it.
      if (!walkStatus.ok() &&
          walkStatus.error().text().find("exceeded maximum template depth") != std::string::npos) {
        break;
      }
    }
  }
}

}  // namespace fuzz
