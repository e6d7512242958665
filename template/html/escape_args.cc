#include "template/html/escape_args.h"

#include <vector>

#include "template/exec/format.h"

namespace tmpl {
namespace {

bool declaresOperation(const Value& v, std::string_view name) {
  return v.isValid() && v.type()->method(name) != nullptr;
}

bool hasConversionOperation(const Value& v) {
  return declaresOperation(v, "Error") || declaresOperation(v, "String");
}

// Follows references until a value that converts itself to text, a nil
// reference, or a value that is no reference. A nil in an "any" slot (how a
// missing value reaches a function) is no value.
Value followToConversion(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::Reference && !p->isNil() && !hasConversionOperation(*p)) p = &p->target();
  if (p->kind() == Kind::Interface && p->isNil() && p->type()->isAny()) return Value();
  return *p;
}

}  // namespace

EscaperText::EscaperText(std::span<const Value> args) {
  if (args.size() == 1) {
    const Value& single = followReferences(args[0]);
    if (single.kind() == Kind::String &&
        (single.contentKind() != ContentKind::Plain || !hasConversionOperation(single))) {
      text_ = single.asString();
      kind_ = single.contentKind();
      return;
    }
  }
  if (args.size() == 1) {
    const Value operand = followToConversion(args[0]);
    appendSprint(printed_, std::span<const Value>(&operand, 1));
  } else {
    std::vector<Value> operands;
    operands.reserve(args.size());
    for (const Value& arg : args) operands.push_back(followToConversion(arg));
    appendSprint(printed_, operands);
  }
  text_ = printed_;
}

}  // namespace tmpl
