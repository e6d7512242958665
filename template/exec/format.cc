/*
 * Turns template values into text in the manner of print, println and printf, either appending to
 * the caller's string or returning a new one. The printf functions wrap their arguments in
 * ValueArguments, which the format engine calls back with an index and a verb. The print and
 * println functions hand each argument to appendPrintedOperand. Both routes lead to ValuePrinter,
 * except that plain scalars can take a shortcut. ValuePrinter recurses through lists, maps,
 * records and references, passing the depth along so that cyclic data still ends.
 */
#include "template/exec/format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/quote.h"
#include "template/exec/format_directives.h"
#include "template/exec/format_float.h"
#include "template/exec/format_primitives.h"

namespace tmpl {
namespace {

// Host data nested deeper than this prints as "..." so that printing cannot
// exhaust a small task stack.
constexpr int kMaxPrintDepth = 100;

// Both float kinds are read through asFloat(), so the width of the original type has to travel
// beside the number. Anything but Float32 counts as 64; the caller passes only the two float
// kinds.
int floatBits(Kind k) { return k == Kind::Float32 ? 32 : 64; }
int complexBits(Kind k) { return k == Kind::Complex64 ? 64 : 128; }

// Whether `v` may print through an "Error" or "String" operation. A nil
// held in an interface slot has no receiver to call them on.
bool hasOperations(const Value& v) {
  // Needs a valid value, because type() is dereferenced on the next line; callers rule out invalid
  // values first.
  if (v.kind() == Kind::Interface) return false;
  if (!v.type()->methods().empty()) return true;
  // A reference also qualifies through the methods of its target, but only one level down: a
  // reference to a reference is judged by the inner reference's own type.
  return v.kind() == Kind::Reference && !v.isNil() && v.target().isValid() &&
         !v.target().type()->methods().empty();
}

// Verbs under which a value with an "Error" or "String" operation prints its text.
bool usesConversionText(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

void appendAddress(std::string& out, const FormatFlags& f, const void* address) {
  FormatFlags g = f;
  // The sharp flag is inverted, so a plain verb formats the address with sharp set and the # flag
  // turns it off. sharpV is cleared so that only this inverted flag decides the form.
  g.sharp = !f.sharp;
  g.sharpV = false;
  formatIntegerBase(out, g, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)), false, 16, 'v');
}

// Order of map keys when printing: numbers and strings ascending (NaN
// first), false before true; keys of other kinds keep the map's order, after
// the sortable ones.
int keyClass(const Value& k) {
  Kind kind = k.kind();
  if (kind == Kind::Bool) return 0;
  if (isSignedIntKind(kind)) return 1;
  if (isUnsignedIntKind(kind)) return 2;
  if (isFloatKind(kind)) return 3;
  if (kind == Kind::String) return 4;
  return 5;
}

// Keys of different classes compare by class alone, so a signed 5 sorts before an unsigned 1.
// Within a class the values decide.
bool keyLess(const Value& a, const Value& b) {
  int ca = keyClass(a);
  int cb = keyClass(b);
  if (ca != cb) return ca < cb;
  switch (ca) {
    case 0: return !a.asBool() && b.asBool();
    case 1: return a.asInt() < b.asInt();
    case 2: return a.asUint() < b.asUint();
    case 3: {
      double x = a.asFloat();
      double y = b.asFloat();
      // NaN compares false with everything under <, which would break the strict weak ordering the
      // sort requires. Here NaN is less than any number, and two NaNs are equivalent.
      if (std::isnan(x)) return !std::isnan(y);
      return x < y;
    }
    case 4: return a.asString() < b.asString();
    default: return false;
  }
}

// Writes one value, with everything nested in it, to a string it only refers to, so that string
// must outlive the printer. printf arguments enter through printArgument; other callers start at
// printValue with depth 0.
class ValuePrinter {
 public:
  explicit ValuePrinter(std::string& out) : out_(out) {}

  // A printf argument: %T and %p first, then the value itself.
  void printArgument(const FormatFlags& f, const Value& v, char32_t verb) {
    if (verb == 'T') {
      appendPadded(out_, f, v.typeName());
      return;
    }
    if (verb == 'p') {
      printPointer(f, v);
      return;
    }
    // Neither case has a concrete value for the verb to act on. With %d, a nil interface gives
    // "%!d(<nil>)" and an invalid value "%!d(<no value>)"; only %v prints them without the marker.
    if (!v.isValid() || v.kind() == Kind::Interface) {
      if (verb == 'v') {
        printValue(f, v, verb, 0);
      } else {
        out_ += "%!";
        support::appendRune(out_, verb);
        out_ += v.isValid() ? "(<nil>)" : "(<no value>)";
      }
      return;
    }
    printValue(f, v, verb, 0);
  }

  void printValue(const FormatFlags& f, const Value& v, char32_t verb, int depth) {
    if (!v.isValid()) {
      appendPadded(out_, f, "<no value>");
      return;
    }
    // Depth 100 still prints and depth 101 becomes "...". The test comes before any operation is
    // called and also ends a reference that leads back to itself.
    if (depth > kMaxPrintDepth) {
      out_ += "...";
      return;
    }
    // Operations are skipped inside a bad-verb marker, under %#v, for verbs such as %d, and for
    // nil references, which the switch below prints instead. If conversionText yields nothing, the
    // value also falls through to the switch.
    if (!erroring_ && !f.sharpV && usesConversionText(verb) && !(v.kind() == Kind::Reference && v.isNil()) &&
        hasOperations(v)) {
      if (auto text = conversionText(v)) {
        formatString(out_, f, *text, verb);
        return;
      }
    }
    Kind kind = v.kind();
    bool ok = true;
    switch (kind) {
      case Kind::Invalid: break;
      case Kind::Bool: ok = formatBool(out_, f, v.asBool(), verb); break;
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: ok = formatInteger(out_, f, static_cast<uint64_t>(v.asInt()), true, verb); break;
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
      case Kind::Uintptr: ok = formatInteger(out_, f, v.asUint(), false, verb); break;
      case Kind::Float32:
      case Kind::Float64: ok = formatFloat(out_, f, v.asFloat(), verb, floatBits(kind)); break;
      case Kind::Complex64:
      case Kind::Complex128: ok = formatComplex(out_, f, v.asComplex(), verb, complexBits(kind)); break;
      case Kind::String: ok = formatString(out_, f, v.asString(), verb); break;
      // Containers leave ok true: the verb is applied to each element, so an unsuitable verb is
      // reported per element and not for the container as a whole.
      case Kind::List: printList(f, v, verb, depth); break;
      case Kind::Map: printMap(f, v, verb, depth); break;
      case Kind::Record: printRecord(f, v, verb, depth); break;
      case Kind::Reference:
        if (!v.isNil()) {
          printValue(f, v.target(), verb, depth + 1);
        } else {
          ok = printNil(f, v, verb);
        }
        break;
      case Kind::Function:
      case Kind::Channel:
        if (v.isNil()) {
          ok = printNil(f, v, verb);
        } else if (verb == 'v') {
          appendAddress(out_, f, v.identity());
        } else {
          ok = false;
        }
        break;
      case Kind::Interface:
        if (f.sharpV) {
          out_ += v.typeName();
          out_ += "(nil)";
        } else {
          appendPadded(out_, f, "<nil>");
        }
        break;
    }
    if (!ok) printBadVerb(f, v, verb, depth);
  }

 private:
  bool printNil(const FormatFlags& f, const Value& v, char32_t verb) {
    if (verb != 'v') return false;
    if (f.sharpV) {
      out_ += '(';
      out_ += v.typeName();
      out_ += ")(nil)";
    } else {
      appendPadded(out_, f, "<nil>");
    }
    return true;
  }

  void printBadVerb(const FormatFlags& f, const Value& v, char32_t verb, int depth) {
    appendBadVerbOpening(out_, verb, v.typeName());
    // The old state is restored afterwards, so later siblings in the same list, map or record can
    // use their operations again.
    bool wasErroring = erroring_;
    erroring_ = true;  // no operations are called while writing the marker
    // The depth is passed on unchanged because this is the same value printed again, not one
    // nested inside it.
    printValue(f, v, 'v', depth);
    erroring_ = wasErroring;
    out_ += ')';
  }

  void printPointer(const FormatFlags& f, const Value& v) {
    switch (v.kind()) {
      case Kind::Reference:
      case Kind::List:
      case Kind::Map:
      case Kind::Function:
      case Kind::Channel:
        // A nil without the # flag is written as fixed text through the padding helper; with the
        // flag it goes through appendAddress as a null address.
        if (v.isNil() && !f.sharp) {
          appendPadded(out_, f, "0x0");
        } else {
          appendAddress(out_, f, v.isNil() ? nullptr : v.identity());
        }
        return;
      default:
        appendBadVerbOpening(out_, 'p', v.typeName());
        printValue(f, v, 'v', 0);
        out_ += ')';
    }
  }

  void printList(const FormatFlags& f, const Value& v, char32_t verb, int depth) {
    const Type* elem = v.type()->elem();
    // A list of bytes is treated as one string under the text and hex verbs, so padding applies to
    // the whole. Other verbs, such as %v and %d, print it element by element.
    if ((verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') && elem && elem->kind() == Kind::Uint8) {
      std::string bytes;
      bytes.reserve(v.elements().size());
      for (const Value& e : v.elements()) bytes += static_cast<char>(e.asUint());
      formatString(out_, f, bytes, verb);
      return;
    }
    if (f.sharpV) {
      out_ += v.typeName();
      if (v.isNil()) {
        out_ += "(nil)";
        return;
      }
      out_ += '{';
    } else {
      out_ += '[';
    }
    bool first = true;
    for (const Value& e : v.elements()) {
      if (!first) out_ += f.sharpV ? ", " : " ";
      first = false;
      printValue(f, e, verb, depth + 1);
    }
    out_ += f.sharpV ? '}' : ']';
  }

  void printMap(const FormatFlags& f, const Value& v, char32_t verb, int depth) {
    if (f.sharpV) {
      out_ += v.typeName();
      if (v.isNil()) {
        out_ += "(nil)";
        return;
      }
      out_ += '{';
    } else {
      out_ += "map[";
    }
    if (const MapData* data = v.mapData()) {
      const auto& entries = data->entries();
      // Sorts indices and leaves the map's entries untouched: keys 3, 1, 2 give the order 1, 2, 0.
      // The sort must be stable because keyLess finds all keys of the last class equal, and those
      // have to keep the map's order.
      std::vector<size_t> order(entries.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return keyLess(entries[a].first, entries[b].first); });
      bool first = true;
      for (size_t i : order) {
        if (!first) out_ += f.sharpV ? ", " : " ";
        first = false;
        printValue(f, entries[i].first, verb, depth + 1);
        out_ += ':';
        printValue(f, entries[i].second, verb, depth + 1);
      }
    }
    out_ += f.sharpV ? '}' : ']';
  }

  void printRecord(const FormatFlags& f, const Value& v, char32_t verb, int depth) {
    if (f.sharpV) out_ += v.typeName();
    out_ += '{';
    const auto& decls = v.type()->fields();
    auto values = v.fields();
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += f.sharpV ? ", " : " ";
      // Names appear only under %+v and %#v: fields X and Y holding 1 and 2 print as {1 2} plainly
      // and as {X:1 Y:2} under %+v. A value without a declaration, or with an empty name, prints
      // alone.
      if ((f.plusV || f.sharpV) && i < decls.size() && !decls[i].name.empty()) {
        out_ += decls[i].name;
        out_ += ':';
      }
      printValue(f, values[i], verb, depth + 1);
    }
    out_ += '}';
  }

  std::string& out_;
  // Set while a bad-verb marker is being written. It covers the nested values too, since they are
  // printed by this same object.
  bool erroring_ = false;
};

// Adapts a span of values to the interface the format engine calls. It does not own the values,
// and print() does not check the index, which must be below count().
class ValueArguments : public FormatArgumentList {
 public:
  explicit ValueArguments(std::span<const Value> args) : args_(args) {}

  size_t count() const override { return args_.size(); }

  void print(std::string& out, const FormatFlags& flags, size_t index, char32_t verb) const override {
    ValuePrinter(out).printArgument(flags, args_[index], verb);
  }

  void printTypeAndValue(std::string& out, size_t index) const override {
    const Value& v = args_[index];
    if (!v.isValid()) {
      out += "<no value>";
      return;
    }
    if (v.kind() == Kind::Interface) {
      out += "<nil>";
      return;
    }
    out += v.typeName();
    out += '=';
    ValuePrinter(out).printValue(FormatFlags{}, v, 'v', 0);
  }

  // Succeeds only for integer kinds whose value fits 32 signed bits: 3000000000 is refused in
  // either signedness. On failure the output parameter is left untouched.
  bool asInt(size_t index, int& value) const override {
    const Value& v = args_[index];
    if (isSignedIntKind(v.kind())) {
      int64_t i = v.asInt();
      if (i < INT32_MIN || i > INT32_MAX) return false;
      value = static_cast<int>(i);
      return true;
    }
    if (isUnsignedIntKind(v.kind())) {
      if (v.asUint() > INT32_MAX) return false;
      value = static_cast<int>(v.asUint());
      return true;
    }
    return false;
  }

 private:
  std::span<const Value> args_;
};

// The shortcuts must give the same text as printValue with default flags and %v. Types with
// methods are excluded because their operations may supply the text. Float32 is left to
// printValue, which passes its narrower width.
void appendPrintedOperand(std::string& out, const Value& v) {
  // Fast paths for the common scalar kinds without operations.
  if (v.isValid() && v.type()->methods().empty()) {
    switch (v.kind()) {
      case Kind::String: out += v.asString(); return;
      case Kind::Int:
        formatIntegerBase(out, FormatFlags{}, static_cast<uint64_t>(v.asInt()), true, 10, 'v');
        return;
      case Kind::Float64: appendShortestFloat(out, v.asFloat()); return;
      default: break;
    }
  }
  ValuePrinter(out).printValue(FormatFlags{}, v, 'v', 0);
}

}  // namespace

// Returns false, with nothing appended, for a function or channel that has no operations, nil or
// not; the caller has to handle that. Every other value is appended, with references followed
// first.
bool appendPrinted(std::string& out, const Value& v) {
  const Value& target = followReferences(v);
  if (target.isValid() && target.kind() == Kind::Reference) {  // a nil reference on the way
    out += "<nil>";
    return true;
  }
  if ((target.kind() == Kind::Function || target.kind() == Kind::Channel) && !hasOperations(target)) {
    return false;
  }
  appendPrintedOperand(out, target);
  return true;
}

void appendSprint(std::string& out, std::span<const Value> args) {
  bool previousIsString = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool isString = args[i].kind() == Kind::String;
    // A space goes only between two operands that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3". A reference to a string does not count as a string here.
    if (i > 0 && !isString && !previousIsString) out += ' ';
    appendPrintedOperand(out, args[i]);
    previousIsString = isString;
  }
}

std::string sprint(std::span<const Value> args) {
  std::string out;
  appendSprint(out, args);
  return out;
}

// Unlike appendSprint, this separates operands with a space whatever their kinds, and an empty
// argument list still yields the newline.
void appendSprintln(std::string& out, std::span<const Value> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    appendPrintedOperand(out, args[i]);
  }
  out += '\n';
}

std::string sprintln(std::span<const Value> args) {
  std::string out;
  appendSprintln(out, args);
  return out;
}

void appendSprintf(std::string& out, std::string_view format, std::span<const Value> args) {
  // The adapter is a temporary that lives until the end of this statement, so the callee must not
  // keep a reference to it.
  appendFormatted(out, format, ValueArguments(args));
}

void appendSprintfPlanned(std::string& out, const FormatPlan& plan, std::span<const Value> args) {
  plan.append(out, ValueArguments(args));
}

std::string sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  appendSprintf(out, format, args);
  return out;
}

}  // namespace tmpl
