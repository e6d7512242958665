#include "template/html/escape_js_value.h"

#include <optional>

#include "template/exec/functions.h"
#include "template/html/escape_args.h"
#include "template/html/escape_js.h"
#include "template/html/json_encode.h"

namespace tmpl {
namespace {

bool declares(const Value& v, std::string_view operation) {
  return v.isValid() && v.type()->method(operation) != nullptr;
}

// Follows references until a value with its own JSON encoding operation, a
// nil reference, or a value that is no reference.
const Value& followToJsonOperation(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::Reference && !p->isNil() && !declares(*p, kJsonEncodingOperation))
    p = &p->target();
  return *p;
}

// The text of the value's "String" operation when it has one of the usual
// shape (no parameters, a string result).
std::optional<std::string> stringOperationText(const Value& v) {
  if (!v.isValid()) return std::nullopt;
  const Function* f = v.type()->method("String");
  if (!f || !f->params().empty() || f->results().size() != 1 || f->results()[0]->kind() != Kind::String) {
    return std::nullopt;
  }
  Value args[1] = {v};
  auto result = f->invoke(args);
  if (!result.ok() || result.value().kind() != Kind::String) return std::nullopt;
  return std::string(result.value().asString());
}

}  // namespace

std::string escapeJsValue(std::span<const Value> args) {
  support::Result<std::string> json = std::string();
  if (args.size() == 1) {
    const Value& v = followToJsonOperation(args[0]);
    if (v.kind() == Kind::String && v.contentKind() == ContentKind::JS) return std::string(v.asString());
    if (v.kind() == Kind::String && v.contentKind() == ContentKind::JSStr) {
      std::string quoted = "\"";
      quoted += v.asString();
      quoted += '"';
      return quoted;
    }
    std::optional<std::string> converted;
    if (!declares(v, kJsonEncodingOperation)) converted = stringOperationText(v);
    json = converted ? encodeJson(Value::string(std::move(*converted))) : encodeJson(v);
  } else {
    // Several values (or none) are one text, printed as the other escapers print them.
    EscaperText text(args);
    json = encodeJson(Value::string(std::string(text.text())));
  }
  if (!json.ok()) return jsValueEncodingFailure(json.error().text());
  return finishJsValue(json.value());
}

}  // namespace tmpl
