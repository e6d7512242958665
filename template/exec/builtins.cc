/*
 * Implements the template language's built-in functions and registers them in one shared table.
 * Each entry pairs a general callable, which takes evaluated operands and returns a value or an
 * error, with optional shortcuts: quick calls for plain strings and ints, text transforms for the
 * escapers and appenders for the print family. A quick call that returns false has decided
 * nothing, and the general callable must then give the answer or the error. The general forms read
 * fixed operands such as args[0] without a count check, so callers must respect the declared
 * parameters. prepareArgument fits operands to a parameter type for calls and map keys.
 */
#include "template/exec/builtins.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "support/html_escape.h"
#include "support/quote.h"
#include "template/exec/format.h"

namespace tmpl {
namespace {

using support::Error;
using support::Result;

Error errorf(std::string text) { return Error(std::move(text)); }

// A nil held in an "any" slot counts as no value for the built-ins.
Value unbox(const Value& v) {
  // Only a nil interface loses its type here; a nil of another kind keeps its own and is dealt
  // with by the caller.
  if (v.kind() == Kind::Interface && v.isNil()) return Value();
  return v;
}

// A value for which truthOf has no answer counts as false.
bool truth(const Value& v) { return truthOf(v).value_or(false); }

// Truncates an integer to the size and signedness of `target`.
Value convertInteger(const Value& v, const Type* target) {
  // Signed and unsigned sources share one 64-bit pattern, and the casts below keep its low bits:
  // -1 becomes 255 as uint8, and 300 (0x12C) becomes 44 (0x2C) as int8.
  std::uint64_t bits = isSignedIntKind(v.kind()) ? static_cast<std::uint64_t>(v.asInt()) : v.asUint();
  switch (target->kind()) {
    case Kind::Int8: return Value::integer(static_cast<std::int8_t>(bits), target);
    case Kind::Int16: return Value::integer(static_cast<std::int16_t>(bits), target);
    case Kind::Int32: return Value::integer(static_cast<std::int32_t>(bits), target);
    case Kind::Int:
    case Kind::Int64: return Value::integer(static_cast<std::int64_t>(bits), target);
    case Kind::Uint8: return Value::unsignedInt(static_cast<std::uint8_t>(bits), target);
    case Kind::Uint16: return Value::unsignedInt(static_cast<std::uint16_t>(bits), target);
    case Kind::Uint32: return Value::unsignedInt(static_cast<std::uint32_t>(bits), target);
    // The remaining targets take all 64 bits unsigned, so no narrowing is needed.
    default: return Value::unsignedInt(bits, target);
  }
}

// ---- and, or, not ----

Result<Value> builtinAnd(std::span<const Value> args) {
  // The result is the deciding operand itself, not a boolean: the first one that is false, or the
  // last if none is. With operands 1, 0, 5 the result is 0.
  Value result = args[0];
  if (!truth(result)) return result;
  for (std::size_t i = 1; i < args.size(); ++i) {
    result = args[i];
    if (!truth(result)) break;
  }
  return result;
}

// Mirror of builtinAnd: yields the first true operand, or the last if none is true. With operands
// 0, "", 7 the result is 7.
Result<Value> builtinOr(std::span<const Value> args) {
  Value result = args[0];
  if (truth(result)) return result;
  for (std::size_t i = 1; i < args.size(); ++i) {
    result = args[i];
    if (truth(result)) break;
  }
  return result;
}

Result<Value> builtinNot(std::span<const Value> args) { return Value::boolean(!truth(args[0])); }

// ---- len, index, call ----

Result<Value> builtinLen(std::span<const Value> args) {
  Value item = unbox(args[0]);
  // An untyped nil has to be caught before references are followed, as it has its own message.
  if (!item.isValid()) return errorf("len of untyped nil");
  const Value& target = followReferences(item);
  // A reference that is still one after following has nothing behind it and is reported as a nil
  // pointer.
  if (target.kind() == Kind::Reference || (target.kind() == Kind::Interface && target.isNil())) {
    return errorf("len of nil pointer");
  }
  // length() is empty for types that have no length, and those fall through to the type error.
  if (auto n = target.length()) return Value::integer(*n);
  return errorf("len of type " + std::string(target.typeName()));
}

// Turns an index operand into a position from 0 to length - 1. With length 3 the values 0 to 2
// pass and 3 is an error, so callers may subscript with the result directly.
Result<std::int64_t> indexArgument(const Value& index, std::int64_t length) {
  std::int64_t x;
  if (isSignedIntKind(index.kind())) {
    x = index.asInt();
  } else if (isUnsignedIntKind(index.kind())) {
    // An unsigned value of 2^63 or more turns negative in this cast and is refused by the range
    // check below.
    x = static_cast<std::int64_t>(index.asUint());
  } else if (!index.isValid()) {
    return errorf("cannot index slice/array with nil");
  } else {
    return errorf("cannot index slice/array with type " + std::string(index.typeName()));
  }
  if (x < 0 || x >= length) return errorf("index out of range: " + std::to_string(x));
  return x;
}

// Applies the indexes from left to right, each to the result of the one before, so operands x, 1,
// 2 mean x[1][2]. Without any index the item itself is returned.
Result<Value> builtinIndex(std::span<const Value> args) {
  Value item = unbox(args[0]);
  if (!item.isValid()) return errorf("index of untyped nil");
  for (std::size_t i = 1; i < args.size(); ++i) {
    Value index = unbox(args[i]);
    const Value& target = followReferences(item);
    // Checked in every round, since an element reached by an earlier index may itself be nil.
    if (!target.isValid() || target.kind() == Kind::Reference ||
        (target.kind() == Kind::Interface && target.isNil())) {
      return errorf("index of nil pointer");
    }
    switch (target.kind()) {
      case Kind::String: {
        auto x = indexArgument(index, *target.length());
        if (!x.ok()) return x.error();
        // A string is indexed by byte, not by character: position 0 of "é" gives 195, the first of
        // its two UTF-8 bytes. The unsigned char cast keeps bytes from 128 up from turning
        // negative.
        item = Value::unsignedInt(static_cast<unsigned char>(target.asString()[*x]), Type::uint8Type());
        break;
      }
      case Kind::List: {
        auto x = indexArgument(index, *target.length());
        if (!x.ok()) return x.error();
        // Copied out before item is overwritten, because target may refer to item or to data that
        // item keeps alive; the map case does the same.
        Value element = target.elements()[*x];
        item = std::move(element);
        break;
      }
      case Kind::Map: {
        // The index is first fitted to the map's key type, so a plain int can look up a map keyed
        // by another integer type.
        auto key = prepareArgument(index, target.type()->key());
        if (!key.ok()) return key.error();
        // A missing key and a map without data both give the zero value of the element type, not
        // an error.
        const Value* found = target.mapData() ? target.mapData()->find(key.value()) : nullptr;
        Value element = found ? *found : Value::zero(target.type()->elem());
        item = std::move(element);
        break;
      }
      default: return errorf("can't index item of type " + std::string(target.typeName()));
    }
  }
  return item;
}

// Checks the operand count, fits every argument to its parameter type and only then invokes the
// function, so a bad argument means the function does not run at all.
Result<Value> builtinCall(std::span<const Value> args) {
  Value fn = unbox(args[0]);
  if (!fn.isValid() || (fn.kind() == Kind::Function && fn.isNil())) return errorf("call of nil");
  if (fn.kind() != Kind::Function) return errorf("non-function of type " + std::string(fn.typeName()));
  const Function& f = *fn.function();
  if (!f.hasCallableResults()) {
    return errorf("function called with " + std::to_string(f.results().size()) + " args; should be 1 or 2");
  }
  std::span<const Value> rest = args.subspan(1);
  // A variadic function needs at least its fixed parameters; any other needs exactly that many.
  // With two fixed parameters, three arguments pass only if the function is variadic.
  std::size_t fixed = f.fixedParamCount();
  if (f.isVariadic()) {
    if (rest.size() < fixed) {
      return errorf("wrong number of args: got " + std::to_string(rest.size()) + " want at least " +
                    std::to_string(fixed));
    }
  } else if (rest.size() != fixed) {
    return errorf("wrong number of args: got " + std::to_string(rest.size()) + " want " +
                  std::to_string(fixed));
  }
  std::vector<Value> argv;
  argv.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto converted = prepareArgument(unbox(rest[i]), f.paramTypeAt(i));
    // The position counts from the first argument after the function, starting at 0.
    if (!converted.ok()) return converted.error().wrapped("arg " + std::to_string(i) + ": ");
    argv.push_back(std::move(converted.value()));
  }
  auto result = f.invoke(argv);
  if (!result.ok()) return result.error();
  // An invalid value carries no type, so a result declared as an interface is returned as a nil of
  // that interface type.
  if (!result.value().isValid() && f.results()[0]->kind() == Kind::Interface) {
    return Value::nilInterface(f.results()[0]);
  }
  return result;
}

// ---- comparisons ----

enum class ComparisonClass { Bool, Int, Uint, Float, Complex, String };

// Sorts kinds into classes so that integers of different widths can be compared. Lists, maps,
// functions and untyped nil have no class and give an error.
Result<ComparisonClass> comparisonClass(const Value& v) {
  Kind k = v.kind();
  if (k == Kind::Bool) return ComparisonClass::Bool;
  if (isSignedIntKind(k)) return ComparisonClass::Int;
  if (isUnsignedIntKind(k)) return ComparisonClass::Uint;
  if (isFloatKind(k)) return ComparisonClass::Float;
  if (isComplexKind(k)) return ComparisonClass::Complex;
  if (k == Kind::String) return ComparisonClass::String;
  return errorf("invalid type for comparison");
}

// Tells whether a equals at least one of the others. It stops at the first match, so operands
// after it are not checked: 1 against 1, "x" is true, while 1 against "x", 1 is an error.
Result<bool> equal(const Value& a, std::span<const Value> others) {
  auto ka = comparisonClass(a);
  if (!ka.ok()) return ka.error();
  if (others.empty()) return errorf("missing argument for comparison");
  for (const Value& b : others) {
    auto kb = comparisonClass(b);
    if (!kb.ok()) return kb.error();
    bool truth = false;
    if (*ka != *kb) {
      if (*ka == ComparisonClass::Int && *kb == ComparisonClass::Uint) {
        // The sign is tested before the cast, since -1 as an unsigned number would equal 2^64 - 1.
        truth = a.asInt() >= 0 && static_cast<std::uint64_t>(a.asInt()) == b.asUint();
      } else if (*ka == ComparisonClass::Uint && *kb == ComparisonClass::Int) {
        truth = b.asInt() >= 0 && a.asUint() == static_cast<std::uint64_t>(b.asInt());
      } else {
        // Signed against unsigned is the one allowed mix of classes; an int and a float, for
        // example, are refused.
        return errorf("incompatible types for comparison");
      }
    } else {
      switch (*ka) {
        case ComparisonClass::Bool: truth = a.asBool() == b.asBool(); break;
        case ComparisonClass::Int: truth = a.asInt() == b.asInt(); break;
        case ComparisonClass::Uint: truth = a.asUint() == b.asUint(); break;
        case ComparisonClass::Float: truth = a.asFloat() == b.asFloat(); break;
        case ComparisonClass::Complex: truth = a.asComplex() == b.asComplex(); break;
        case ComparisonClass::String: truth = a.asString() == b.asString(); break;
      }
    }
    if (truth) return true;
  }
  return false;
}

Result<bool> lessThan(const Value& a, const Value& b) {
  auto ka = comparisonClass(a);
  if (!ka.ok()) return ka.error();
  auto kb = comparisonClass(b);
  if (!kb.ok()) return kb.error();
  if (*ka != *kb) {
    if (*ka == ComparisonClass::Int && *kb == ComparisonClass::Uint) {
      // A negative number is below every unsigned one, so it is settled before the cast: -1
      // against 0 is true.
      return a.asInt() < 0 || static_cast<std::uint64_t>(a.asInt()) < b.asUint();
    }
    if (*ka == ComparisonClass::Uint && *kb == ComparisonClass::Int) {
      // Here a negative right side can't be greater than an unsigned left side, and the cast is
      // reached only for values from 0 up.
      return b.asInt() >= 0 && a.asUint() < static_cast<std::uint64_t>(b.asInt());
    }
    return errorf("incompatible types for comparison");
  }
  switch (*ka) {
    case ComparisonClass::Bool:
    // These classes can be tested for equality but have no order.
    case ComparisonClass::Complex: return errorf("invalid type for comparison");
    case ComparisonClass::Int: return a.asInt() < b.asInt();
    case ComparisonClass::Uint: return a.asUint() < b.asUint();
    case ComparisonClass::Float: return a.asFloat() < b.asFloat();
    case ComparisonClass::String: return a.asString() < b.asString();
  }
  return false;
}

Result<bool> lessOrEqual(const Value& a, const Value& b) {
  auto lt = lessThan(a, b);
  // An error or a true result is final; equality is tried only when a is not less than b.
  if (!lt.ok() || lt.value()) return lt;
  return equal(a, std::span<const Value>(&b, 1));
}

Result<Value> boolResult(const Result<bool>& r) {
  if (!r.ok()) return r.error();
  return Value::boolean(r.value());
}

Result<Value> builtinEq(std::span<const Value> args) {
  return boolResult(equal(unbox(args[0]), args.subspan(1)));
}

Result<Value> builtinNe(std::span<const Value> args) {
  // Passes exactly one operand on, because with more of them equal would answer whether any
  // matches.
  auto r = equal(args[0], args.subspan(1, 1));
  if (!r.ok()) return r.error();
  return Value::boolean(!r.value());
}

Result<Value> builtinLt(std::span<const Value> args) { return boolResult(lessThan(args[0], args[1])); }
Result<Value> builtinLe(std::span<const Value> args) { return boolResult(lessOrEqual(args[0], args[1])); }

Result<Value> builtinGt(std::span<const Value> args) {
  // Greater is the negation of less-or-equal, so errors come from lessOrEqual and must be returned
  // before the value is negated.
  auto le = lessOrEqual(args[0], args[1]);
  if (!le.ok()) return le.error();
  return Value::boolean(!le.value());
}

Result<Value> builtinGe(std::span<const Value> args) {
  auto lt = lessThan(args[0], args[1]);
  if (!lt.ok()) return lt.error();
  return Value::boolean(!lt.value());
}

// ---- printing and escaping ----

Result<Value> builtinPrint(std::span<const Value> args) { return Value::string(sprint(args)); }
Result<Value> builtinPrintln(std::span<const Value> args) { return Value::string(sprintln(args)); }
Result<Value> builtinPrintf(std::span<const Value> args) {
  // The first operand is the format and the rest are its arguments; the table declares that
  // parameter as a string, which asString relies on here.
  return Value::string(sprintf(args[0].asString(), args.subspan(1)));
}

Result<Value> builtinHtml(std::span<const Value> args) {
  return Value::string(support::htmlEscaped(escaperArgumentText(args)));
}
Result<Value> builtinJs(std::span<const Value> args) {
  return Value::string(jsEscapeString(escaperArgumentText(args)));
}
Result<Value> builtinUrlquery(std::span<const Value> args) {
  return Value::string(urlQueryEscapeString(escaperArgumentText(args)));
}

// Their direct forms for a single plain string (see Function::TextTransform).
bool appendIfChanged(std::string_view text, std::string&& result, std::string& out) {
  // False means the text needs no escaping and `out` is untouched, so the caller still has to emit
  // the original. For urlquery, "a b" appends "a+b" and returns true, while "ab" appends nothing.
  if (result == text) return false;
  out += result;
  return true;
}
bool htmlText(std::string_view text, std::string& out) {
  return appendIfChanged(text, support::htmlEscaped(text), out);
}
bool jsText(std::string_view text, std::string& out) {
  return appendIfChanged(text, jsEscapeString(text), out);
}
bool urlqueryText(std::string_view text, std::string& out) {
  return appendIfChanged(text, urlQueryEscapeString(text), out);
}

void appendPrint(std::span<const Value> args, std::string& out) { appendSprint(out, args); }
void appendPrintln(std::span<const Value> args, std::string& out) { appendSprintln(out, args); }
void appendPrintf(std::span<const Value> args, std::string& out) {
  appendSprintf(out, args[0].asString(), args.subspan(1));
}
void appendPrintfPlanned(const FormatPlan& plan, std::span<const Value> args, std::string& out) {
  // The args still begin with the format operand, which is skipped because the plan stands in for
  // it.
  appendSprintfPlanned(out, plan, args.subspan(1));
}

// Direct forms of len, index and the comparisons for plain strings and
// ints (see Function::QuickCall); anything else takes the general way.
bool isPlainString(const Value& v) { return v.type() == Type::stringType(); }
// Compares the type itself, not the kind, so other integer types such as uint8 take the general
// way.
bool isPlainInt(const Value& v) { return v.type() == Type::intType(); }

bool quickLen(std::span<const Value> args, Value& out) {
  if (!isPlainString(args[0])) return false;
  out = Value::integer(static_cast<std::int64_t>(args[0].asString().size()));
  return true;
}

bool quickIndex(std::span<const Value> args, Value& out) {
  // Only a single index is handled here; chained ones such as x[1][2] go to builtinIndex.
  if (args.size() != 2 || !isPlainString(args[0]) || !isPlainInt(args[1])) return false;
  const std::string_view s = args[0].asString();
  const std::int64_t i = args[1].asInt();
  // Declines instead of failing, so that builtinIndex produces the out-of-range error.
  if (i < 0 || i >= static_cast<std::int64_t>(s.size())) return false;
  out = Value::unsignedInt(static_cast<unsigned char>(s[static_cast<std::size_t>(i)]), Type::uint8Type());
  return true;
}

// -1, 0 or 1 for two plain strings or two plain ints; false for others.
bool quickCompare(std::span<const Value> args, int& order) {
  // An eq with several candidates is declined here and left to equal.
  if (args.size() != 2) return false;
  const Value& a = args[0];
  const Value& b = args[1];
  if (isPlainString(a) && isPlainString(b)) {
    const int c = a.asString().compare(b.asString());
    // compare() promises only the sign of its result, so it is reduced to -1, 0 or 1.
    order = c < 0 ? -1 : c > 0 ? 1 : 0;
    return true;
  }
  if (isPlainInt(a) && isPlainInt(b)) {
    order = a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
    return true;
  }
  return false;
}

// Builds one quick call for each comparison from a test on the order. For lt with 2 and 5 the
// order is -1 and isLess(-1) gives true; if quickCompare declines, `out` stays unset.
template <bool (*Holds)(int)>
bool quickComparison(std::span<const Value> args, Value& out) {
  int order = 0;
  if (!quickCompare(args, order)) return false;
  out = Value::boolean(Holds(order));
  return true;
}

constexpr bool isEqual(int o) { return o == 0; }
constexpr bool isNotEqual(int o) { return o != 0; }
constexpr bool isLess(int o) { return o < 0; }
constexpr bool isLessOrEqual(int o) { return o <= 0; }
constexpr bool isGreater(int o) { return o > 0; }
constexpr bool isGreaterOrEqual(int o) { return o >= 0; }

// Declares each built-in with its parameter types, variadic flag and result types, then attaches
// the shortcuts. A second result of the error type marks functions that can fail. A shortcut has
// to agree with the general callable beside it, since either may serve the same operands.
FunctionTable buildTable() {
  const Type* any = Type::any();
  const Type* anyList = Type::listOf(any);
  const Type* boolType = Type::boolType();
  const Type* stringType = Type::stringType();
  const Type* err = Type::error();
  auto fn = [](std::string name, std::vector<const Type*> params, bool variadic,
               std::vector<const Type*> results, Function::Callable callable,
               Function::TextTransform transform = nullptr) {
    auto f = std::make_shared<Function>(std::move(name), std::move(params), variadic, std::move(results),
                                        std::move(callable));
    // "html", "js" and "urlquery" print any single non-string operand.
    f->setTextTransform(transform, true);
    // "call" runs a function supplied as an operand, which may have effects of its own, so it
    // alone is not marked pure.
    f->setPure(f->name() != "call");
    return f;
  };
  FunctionTable t;
  t.add(fn("and", {any, anyList}, true, {any}, builtinAnd));
  t.add(fn("or", {any, anyList}, true, {any}, builtinOr));
  t.add(fn("not", {any}, false, {boolType}, builtinNot));
  auto withQuick = [](std::shared_ptr<Function> f, Function::QuickCall quick) {
    f->setQuickCall(quick);
    return f;
  };
  t.add(withQuick(fn("len", {any}, false, {Type::intType(), err}, builtinLen), quickLen));
  t.add(withQuick(fn("index", {any, anyList}, true, {any, err}, builtinIndex), quickIndex));
  t.add(fn("call", {any, anyList}, true, {any, err}, builtinCall));
  auto withAppender = [](std::shared_ptr<Function> f, Function::TextAppender appender) {
    f->setTextAppender(appender);
    return f;
  };
  t.add(withAppender(fn("print", {anyList}, true, {stringType}, builtinPrint), appendPrint));
  auto printf =
      withAppender(fn("printf", {stringType, anyList}, true, {stringType}, builtinPrintf), appendPrintf);
  // Besides the plain appender, printf gets one that works from a FormatPlan and so does not take
  // the format text again.
  printf->setPlannedAppender(appendPrintfPlanned);
  t.add(printf);
  t.add(withAppender(fn("println", {anyList}, true, {stringType}, builtinPrintln), appendPrintln));
  t.add(fn("html", {anyList}, true, {stringType}, builtinHtml, htmlText));
  t.add(fn("js", {anyList}, true, {stringType}, builtinJs, jsText));
  t.add(fn("urlquery", {anyList}, true, {stringType}, builtinUrlquery, urlqueryText));
  // Of the comparisons only eq is variadic, matching its any-of-several meaning.
  t.add(withQuick(fn("eq", {any, anyList}, true, {boolType, err}, builtinEq), quickComparison<isEqual>));
  t.add(withQuick(fn("ne", {any, any}, false, {boolType, err}, builtinNe), quickComparison<isNotEqual>));
  t.add(withQuick(fn("lt", {any, any}, false, {boolType, err}, builtinLt), quickComparison<isLess>));
  t.add(withQuick(fn("le", {any, any}, false, {boolType, err}, builtinLe), quickComparison<isLessOrEqual>));
  t.add(withQuick(fn("gt", {any, any}, false, {boolType, err}, builtinGt), quickComparison<isGreater>));
  t.add(
      withQuick(fn("ge", {any, any}, false, {boolType, err}, builtinGe), quickComparison<isGreaterOrEqual>));
  return t;
}

const char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

const FunctionTable& builtinFunctions() {
  // Built on the first call and kept for the rest of the program; initialisation of a local static
  // is thread-safe, and later calls return the same table.
  static const FunctionTable table = buildTable();
  return table;
}

// Fits a value to a parameter type in a fixed order: nil first, then a value that is assignable as
// it stands, then conversion between integer types. Anything else is an error, so an int is not
// turned into a string or a float.
Result<Value> prepareArgument(const Value& value, const Type* paramType) {
  Value v = unbox(value);
  if (!v.isValid()) {
    if (!paramType->canBeNil()) return errorf("value is nil; should be of type " + paramType->name());
    // A type that can be nil receives its own typed zero value in place of the untyped nil.
    return Value::zero(paramType);
  }
  if (assignableTo(v.type(), paramType)) return v;
  if (isIntegerKind(v.kind()) && isIntegerKind(paramType->kind())) return convertInteger(v, paramType);
  return errorf("value has type " + std::string(v.typeName()) + "; should be " + paramType->name());
}

std::string escaperArgumentText(std::span<const Value> args) {
  // A single plain string is the text as it stands and needs no formatting.
  if (args.size() == 1 && args[0].type() == Type::stringType()) return std::string(args[0].asString());
  std::vector<Value> printable;
  printable.reserve(args.size());
  // References are followed first and a nil interface found behind them is then reduced to no
  // value, so the loop below has just one empty case to test.
  for (const Value& a : args) printable.push_back(unbox(followReferences(a)));
  std::string out;
  bool previousIsString = false;
  for (std::size_t i = 0; i < printable.size(); ++i) {
    // No value prints as "<no value>" here, and counts as a string for the
    // blanks between operands, as in "print".
    bool isString = printable[i].kind() == Kind::String || !printable[i].isValid();
    // A blank goes only between two operands that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3".
    if (i > 0 && !isString && !previousIsString) out += ' ';
    if (!printable[i].isValid()) {
      out += "<no value>";
    } else {
      appendSprint(out, std::span<const Value>(&printable[i], 1));
    }
    previousIsString = isString;
  }
  return out;
}

// Makes text fit for a JavaScript string literal. ASCII is handled byte by byte, while bytes from
// 0x80 up are decoded so that printable characters can be told from the rest.
std::string jsEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        // Angle brackets are written as hex escapes, so the text can't form a tag such as a
        // closing script tag in the surrounding page.
        case '<': out += "\\x3C"; break;
        case '>': out += "\\x3E"; break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int size = 0;
    char32_t r = support::decodeRune(s.substr(i), size);
    // Printable characters keep their original bytes. Others are escaped, among them U+2028, which
    // older JavaScript engines take as a line end inside a string literal.
    if (support::isPrintableRune(r)) {
      out.append(s.substr(i, static_cast<std::size_t>(size)));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    i += static_cast<std::size_t>(size);
  }
  return out;
}

// Works on bytes, so each byte of a multi-byte character is escaped by itself: "é" becomes %C3%A9
// and "/" becomes %2F.
std::string urlQueryEscapeString(std::string_view s) {
  std::string out;
  // This is the least the result can need; an escaped byte takes three, so the string may still
  // grow.
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A blank may be written as "+" because a literal plus sign is itself escaped, as %2B.
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

}  // namespace tmpl
