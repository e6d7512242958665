// Execution of parsed templates: output, printed forms, every message, the
// sequence of writes, and deep invocation chains on large and small stacks.
#include "template/exec/exec.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "template/exec/builtins.h"
#include "template/exec/channel.h"
#include "template/exec/functions.h"
#include "template/parse/template_set.h"
#include "template/exec/value.h"

namespace {

using tmpl::FunctionTable;
using tmpl::Kind;
using tmpl::TemplateSet;
using tmpl::Type;
using tmpl::Value;

// Keeps every write as it arrives; optionally fails at write number `failAt`.
class RecordingWriter : public tmpl::Writer {
 public:
  // The default of -1 can't equal a count of stored writes, so such a writer accepts everything.
  // With failAt 1 the first write succeeds and the second fails.
  explicit RecordingWriter(int failAt = -1) : failAt_(failAt) {}
  support::Status write(std::string_view bytes) override {
    // The number of the current write is the count of those already stored. A refused write isn't
    // stored, so the count stays at failAt and a further write would be refused too.
    if (static_cast<int>(writes.size()) == failAt_) return support::Error("write sink: device full");
    writes.emplace_back(bytes);
    return {};
  }
  // Loses the boundaries between writes; tests that care about them compare `writes` directly.
  std::string joined() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;

 private:
  int failAt_;
};

// A closed channel holding `values`.
std::shared_ptr<tmpl::Channel> closedChannel(std::vector<Value> values) {
  // The values are queued on this thread before anyone receives, and the close lets a range end
  // after the last one instead of waiting for more.
  auto ch = std::make_shared<tmpl::BufferedChannel>();
  for (auto& v : values) ch->send(std::move(v));
  ch->close();
  return ch;
}

const Type* intT() { return Type::intType(); }
const Type* strT() { return Type::stringType(); }

Value str(std::string s) { return Value::string(std::move(s)); }
Value num(std::int64_t i) { return Value::integer(i); }

// An empty argument gives a list with no elements, which hostData keeps apart from the zero value
// of the list type: SIEmpty uses the former, SINil the latter.
Value intList(std::vector<std::int64_t> xs) {
  std::vector<Value> v;
  for (auto x : xs) v.push_back(num(x));
  return Value::list(Type::listOf(intT()), std::move(v));
}

// The host record most cases execute on.
const Type* hostType() {
  // Built once, on the first call. Later calls return the same pointer, so records made by
  // hostData share one type, including the method table filled in below.
  static const Type* type = [] {
    const Type* any = Type::any();
    const Type* mapSI = Type::mapOf(strT(), intT());
    const Type* mapII = Type::mapOf(intT(), intT());
    const Type* mapSA = Type::mapOf(strT(), any);
    const Type* binary = Type::functionType({strT(), strT()}, false, {strT()});
    // The flag marks the last parameter as variadic, and that parameter is declared as a list of
    // the element type.
    const Type* variadic = Type::functionType({Type::listOf(strT())}, true, {strT()});
    // The record is created without fields because its own definition needs its address: PNil is a
    // reference to Host and MRecord takes a Host. The fields are set further down, once the other
    // types exist.
    Type& host = Type::record("Host");
    Type& stringer = Type::named("Label", Kind::Int);
    // For a method, a[0] is the receiver and the template's arguments start at a[1]. Here the
    // receiver is the integer itself, so a Label of 7 prints as "label#7".
    stringer.addMethod(tmpl::makeFunction("String", {}, strT(), [](std::span<const Value> a) {
      return support::Result<Value>(str("label#" + std::to_string(a[0].asInt())));
    }));
    Type& errorValue = Type::record("Failure", {});
    // Having an Error method decides how the value prints: both .Err and the failing range over
    // .Rec show "an error value" instead of the record's fields.
    errorValue.addMethod(tmpl::makeFunction("Error", {}, strT(), [](std::span<const Value>) {
      return support::Result<Value>(str("an error value"));
    }));
    // The order is a contract with hostData, which supplies its values by position and looks up
    // the types at indexes 23, 24, 27 and 31. Inserting a field before one of these means changing
    // both places.
    host.setFields({
        {"True", Type::boolType()},
        {"I", intT()},
        {"U16", Type::basic(Kind::Uint16)},
        {"X", strT()},
        {"FloatZero", Type::float64Type()},
        {"ComplexZero", Type::complex128Type()},
        {"SI", Type::listOf(intT())},
        {"SIEmpty", Type::listOf(intT())},
        {"SINil", Type::listOf(intT())},
        {"SB", Type::listOf(Type::boolType())},
        {"MSI", mapSI},
        {"MSIEmpty", mapSI},
        {"MSINil", mapSI},
        {"MII", mapII},
        {"MSA", mapSA},
        {"Empty0", any},
        {"Empty1", any},
        {"Empty3", any},
        {"PI", Type::referenceTo(intT())},
        {"PSI", Type::referenceTo(Type::listOf(intT()))},
        {"NIL", Type::referenceTo(intT())},
        {"PNil", Type::referenceTo(&host)},
        {"priv", intT()},
        {"Str", &stringer},
        {"Err", &errorValue},
        {"BinaryFunc", binary},
        {"VariadicFunc", variadic},
        {"NilFunc", binary},
        {"Ch", Type::channelOf(intT())},
        {"NilCh", Type::channelOf(intT())},
        {"Safe", Type::content(tmpl::ContentKind::HTML)},
        {"Rec", &errorValue},
    });
    host.addMethod(tmpl::makeFunction(
        "Method0", {}, strT(), [](std::span<const Value>) { return support::Result<Value>(str("M0")); }));
    // Returns a[1], the first template argument, since a[0] holds the host record.
    host.addMethod(tmpl::makeFunction("Method1", {intT()}, intT(),
                                      [](std::span<const Value> a) { return support::Result<Value>(a[1]); }));
    // The Uint16 parameter tests conversion of constants: 16 is accepted, while -1 is rejected
    // with "expected unsigned integer".
    host.addMethod(tmpl::makeFunction(
        "Method2", {Type::basic(Kind::Uint16), strT()}, strT(), [](std::span<const Value> a) {
          return support::Result<Value>(
              str("Method2: " + std::to_string(a[1].asUint()) + " " + std::string(a[2].asString())));
        }));
    host.addMethod(tmpl::makeFunction("MBool", {Type::boolType()}, strT(), [](std::span<const Value> a) {
      return support::Result<Value>(str(a[1].asBool() ? "yes" : "no"));
    }));
    host.addMethod(tmpl::makeFunction("MFloat", {Type::float64Type()}, Type::float64Type(),
                                      [](std::span<const Value> a) { return support::Result<Value>(a[1]); }));
    host.addMethod(tmpl::makeFunction("MComplex", {Type::complex128Type()}, Type::complex128Type(),
                                      [](std::span<const Value> a) { return support::Result<Value>(a[1]); }));
    // Serves the case where a number constant is given for a record parameter, which has to fail
    // before the body runs.
    host.addMethod(tmpl::makeFunction("MRecord", {&host}, strT(), [](std::span<const Value>) {
      return support::Result<Value>(str("record"));
    }));
    // The argument selects the outcome, so one method covers both paths: true gives an error that
    // the executor wraps as "error calling MyError: my error", false gives an ordinary value that
    // prints as "false".
    host.addMethod(tmpl::makeFunctionWithError("MyError", {Type::boolType()}, Type::boolType(),
                                               [](std::span<const Value> a) -> support::Result<Value> {
                                                 if (a[1].asBool()) return support::Error("my error");
                                                 return Value::boolean(false);
                                               }));
    // Constructed directly in order to declare three results, a shape the executor refuses to
    // call. The body's 0 is there because a function needs a body; the expected outcome is the
    // refusal.
    host.addMethod(std::make_shared<const tmpl::Function>(
        "ThreeResults", std::vector<const Type*>{}, false, std::vector<const Type*>{intT(), intT(), intT()},
        [](std::span<const Value>) { return support::Result<Value>(num(0)); }));
    return &host;
  }();
  return type;
}

// Builds a new record with a new channel on each call. That matters for .Ch: a range takes its
// three values out, so a second execution on the same record would find the channel drained.
Value hostData() {
  const Type* t = hostType();
  const Type* mapSI = Type::mapOf(strT(), intT());
  // The field list provides the exact declared types for values that can't be made from a basic
  // type alone, such as the Label integer and the two Failure records.
  auto fields = t->fields();
  // A function held in a field has no receiver, so its arguments start at a[0], unlike those of
  // the host's methods.
  auto binary = std::make_shared<const tmpl::Function>(
      "BinaryFunc", std::vector<const Type*>{strT(), strT()}, false, std::vector<const Type*>{strT()},
      [](std::span<const Value> a) {
        return support::Result<Value>(
            str("[" + std::string(a[0].asString()) + "=" + std::string(a[1].asString()) + "]"));
      });
  auto variadic = std::make_shared<const tmpl::Function>(
      "VariadicFunc", std::vector<const Type*>{Type::listOf(strT())}, true, std::vector<const Type*>{strT()},
      [](std::span<const Value> a) {
        std::string s = "<";
        // The variadic arguments arrive one by one in the span, not packed into a list. With "a"
        // and "b" the result is "<a+b>"; with no arguments the loop is skipped and "<>" remains.
        for (std::size_t i = 0; i < a.size(); ++i) s += (i ? "+" : "") + std::string(a[i].asString());
        return support::Result<Value>(str(s + ">"));
      });
  // One value per field, in the order of setFields. Empty and nil variants stand side by side
  // because both must count as false and take the else branch of a range, although they are built
  // differently.
  std::vector<Value> v = {
      Value::boolean(true),
      num(17),
      Value::unsignedInt(16, Type::basic(Kind::Uint16)),
      str("x"),
      Value::floating(0),
      Value::complex(0),
      intList({3, 4, 5}),
      intList({}),
      Value::zero(Type::listOf(intT())),
      Value::list(Type::listOf(Type::boolType()), {Value::boolean(true), Value::boolean(false)}),
      Value::map(mapSI, {{str("one"), num(1)}, {str("two"), num(2)}, {str("three"), num(3)}}),
      Value::map(mapSI, {}),
      Value::zero(mapSI),
      Value::map(Type::mapOf(intT(), intT()), {{num(5), num(50)}, {num(-1), num(-10)}, {num(3), num(30)}}),
      Value::map(Type::mapOf(strT(), Type::any()), {{str("a"), str("alpha")}}),
      Value::nilInterface(),
      num(3),
      intList({7, 8}),
      Value::reference(num(23)),
      Value::reference(intList({1, 2, 3})),
      Value::nilReference(Type::referenceTo(intT())),
      Value::nilReference(Type::referenceTo(t)),
      num(99),
      Value::integer(7, fields[23].type),
      Value::record(fields[24].type, {}),
      Value::function(binary),
      Value::function(variadic),
      Value::nilFunction(fields[27].type),
      Value::channel(Type::channelOf(intT()), closedChannel({num(1), num(2), num(3)})),
      Value::nilChannel(Type::channelOf(intT())),
      Value::content("<b>bold</b>", tmpl::ContentKind::HTML),
      Value::record(fields[31].type, {}),
  };
  return Value::record(t, std::move(v));
}

// Twenty entries "k00".."k19" → 0..19, then "k03" again with 300.
Value bigMap() {
  // Kept as a vector of pairs so that the same key can be passed twice to Value::map.
  std::vector<std::pair<Value, Value>> entries;
  for (int i = 0; i < 20; ++i) {
    char key[8];
    // A key takes four of the eight bytes, terminator included. The two-digit padding makes
    // alphabetical order equal to numeric order.
    std::snprintf(key, sizeof key, "k%02d", i);
    entries.emplace_back(str(key), num(i));
  }
  // The later entry replaces the earlier one without adding a key: the cases expect .k03 to be 300
  // and len to remain 20.
  entries.emplace_back(str("k03"), num(300));
  return Value::map(Type::mapOf(strT(), intT()), std::move(entries));
}

// A map of "any" keys: the numbers sort among themselves; a map whose keys
// are of different kinds keeps its own order.
Value mixedKeys() {
  // With "any" as the key type, one map can hold both integer and string keys, which no map with a
  // concrete key type could.
  const Type* anyMap = Type::mapOf(Type::any(), Type::any());
  Value numbers = Value::map(anyMap, {{num(3), str("z")}, {num(1), str("x")}, {num(2), str("a")}});
  // The expected output for this map is "b1 00 a2", its insertion order, while the map of numbers
  // above comes out as 1, 2, 3 although it was given as 3, 1, 2.
  Value mixed = Value::map(anyMap, {{str("b"), num(1)}, {num(0), num(0)}, {str("a"), num(2)}});
  return Value::list(Type::listOf(anyMap), {numbers, mixed});
}

// A record built with fewer values than fields: the rest are zero values.
Value shortRecord() {
  static const Type* pair =
      &Type::record("Pair", {{"A", intT()}, {"B", strT()}, {"C", Type::listOf(intT())}});
  // Only A is given. B and C then read as an empty string and an empty list, so the case expects
  // `1 "" [] 0`, the last 0 being the length of C.
  return Value::record(pair, {num(1)});
}

// These small makers have the signature that Case::data stores, so a row can name its data without
// building it.
Value quendo() { return str("Quendo"); }
Value emptyString() { return str(""); }
// A default-constructed Value holds nothing at all. It prints as "<no value>", unlike emptyString,
// which prints as nothing.
Value noValue() { return Value(); }
// Holds the five characters that the html function replaces: <, ", &, > and '.
Value markup() { return str("a<b\"c&d>e'f"); }
Value jsText() { return str("a\\b'c\"d<e>f\x01g\xc3\xa9h\xe2\x80\xa8"); }

// A function known to the templates below besides the built-ins.
const FunctionTable& extraFunctions() {
  static const FunctionTable table = [] {
    FunctionTable t;
    // A plain function, so a[0] is its first argument. The countdown template relies on it to
    // reach 0, which is false and ends the recursion.
    t.add(tmpl::makeFunction("dec", {intT()}, intT(), [](std::span<const Value> a) {
      return support::Result<Value>(num(a[0].asInt() - 1));
    }));
    // Produces an error without any arguments, for the case where text has already been written
    // before a call fails.
    t.add(tmpl::makeFunctionWithError(
        "fails", {}, strT(),
        [](std::span<const Value>) -> support::Result<Value> { return support::Error("it broke"); }));
    return t;
  }();
  return table;
}

// "ghost" is known when parsing but missing when executing.
const tmpl::FunctionNamePredicate kExtraNames = [](std::string_view name) {
  // A name accepted here gets through parsing, and the function table is consulted again during
  // execution. Accepting "ghost" without adding it to the table is what makes the "is not a
  // defined function" message reachable.
  return name == "ghost" || extraFunctions().contains(name);
};

// An aggregate of pointers, so the large table below can be written as brace lists without
// constructing template values while the program starts.
struct Case {
  const char* text;
  // A function rather than a value: the test calls it once per execution, so each run gets data
  // that an earlier run hasn't consumed.
  Value (*data)();
  const char* output;  // expected output when `error` is null
  // Rows expecting success leave this out. Rows expecting failure pass nullptr for the output and
  // give the complete message here.
  const char* error = nullptr;
};

// Lets the test framework show the template text of a failing row instead of the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.text; }

// The expected error of a failure at column `col` of line 1 of template "t".
#define AT(col, context, message) "template: t:1:" #col ": executing \"t\" at <" context ">: " message

// Columns count from 0: in "{{.Name}}" the dot is at 2. For a chain such as .MSI.one the column is
// that of its last dot, here 6. The text between < and > is cut to 20 characters plus "..." when
// longer, so `call .BinaryFunc "1"`, exactly 20 long, appears whole, while `call .BinaryFunc 1
// "2"` doesn't. A constant in a wrong argument is blamed at its own column, but a wrong argument
// count at the function's name.
const Case kCases[] = {
    // The greeting and the basic walk.
    {"Hello {{.}}\n", quendo, "Hello Quendo\n"},
    {"", quendo, ""},
    {"plain text only", quendo, "plain text only"},
    {"{{.}}", noValue, "<no value>"},
    {"{{$}}", quendo, "Quendo"},
    {"{{$x := .}}", quendo, ""},
    {"{{$x := .}}{{$x}}", quendo, "Quendo"},
    {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", quendo, "21"},
    {"{{.Name}}", quendo, nullptr, AT(2, ".Name", "can't evaluate field Name in type string")},
    {"a\nbc{{.Name}}", quendo, nullptr,
     "template: t:2:4: executing \"t\" at <.Name>: can't evaluate field Name in type string"},

    // Constants.
    {"{{1.5}}", quendo, "1.5"},
    {"{{1e6}}", quendo, "1e+06"},
    {"{{100000.0}}", quendo, "100000"},
    {"{{1234567.0}}", quendo, "1.234567e+06"},
    {"{{0.0001}}", quendo, "0.0001"},
    {"{{0.00001}}", quendo, "1e-05"},
    {"{{-1.5}}", quendo, "-1.5"},
    {"{{3}}", quendo, "3"},
    {"{{-3}}", quendo, "-3"},
    {"{{0x10}}", quendo, "16"},
    {"{{010}}", quendo, "8"},
    {"{{'a'}}", quendo, "97"},
    {"{{1+2i}}", quendo, "(1+2i)"},
    {"{{2i}}", quendo, "(0+2i)"},
    {"{{true}} {{false}}", quendo, "true false"},
    {"{{\"s\\tx\"}}", quendo, "s\tx"},
    {"{{`raw`}}", quendo, "raw"},
    {"{{18446744073709551615}}", quendo, nullptr,
     AT(2, "18446744073709551615", "18446744073709551615 overflows int")},
    {"{{nil}}", quendo, nullptr, AT(2, "nil", "nil is not a command")},
    {"{{. 1}}", quendo, nullptr, AT(2, ".", "can't give argument to non-function .")},
    {"{{1 2}}", quendo, nullptr, AT(2, "1", "can't give argument to non-function 1")},
    {"{{$ 1}}", quendo, nullptr, AT(2, "$", "can't give argument to non-function $")},
    {"{{\"x\" | $}}", quendo, nullptr, AT(8, "$", "can't give argument to non-function $")},

    // if and with, and the truth rule.
    {"{{if .}}A{{else}}B{{end}}", quendo, "A"},
    {"{{if .}}A{{else}}B{{end}}", emptyString, "B"},
    {"{{if .}}A{{else}}B{{end}}", noValue, "B"},
    {"{{if 0}}A{{else if 1}}B{{else}}C{{end}}", quendo, "B"},
    {"{{if 0.0}}A{{else}}B{{end}}{{if 0i}}A{{else}}B{{end}}{{if 1i}}A{{end}}", quendo, "BBA"},
    {"{{if .True}}a{{end}}{{if .U16}}b{{end}}{{if .FloatZero}}X{{end}}{{if .ComplexZero}}X{{end}}", hostData,
     "ab"},
    {"{{if .SI}}a{{end}}{{if .SIEmpty}}X{{end}}{{if .SINil}}X{{end}}", hostData, "a"},
    {"{{if .MSI}}a{{end}}{{if .MSIEmpty}}X{{end}}{{if .MSINil}}X{{end}}", hostData, "a"},
    {"{{if .PI}}a{{end}}{{if .NIL}}X{{end}}{{if .Empty0}}X{{end}}{{if .Rec}}b{{end}}", hostData, "ab"},
    {"{{if .BinaryFunc}}a{{end}}{{if .NilFunc}}X{{end}}{{if .Ch}}b{{end}}{{if .NilCh}}X{{end}}", hostData,
     "ab"},
    {"{{with .X}}<{{.}}>{{end}}", hostData, "<x>"},
    {"{{with \"\"}}a{{else}}b{{.}}{{end}}", quendo, "bQuendo"},
    {"{{with $v := .I}}{{$v}}{{.}}{{end}}", hostData, "1717"},

    // range.
    {"{{range .}}x{{end}}", quendo, nullptr, AT(8, ".", "range can't iterate over Quendo")},
    {"{{range .I}}x{{end}}", hostData, nullptr, AT(8, ".I", "range can't iterate over 17")},
    {"{{range .NIL}}x{{end}}", hostData, nullptr, AT(8, ".NIL", "range can't iterate over <nil>")},
    {"{{range .BinaryFunc}}x{{end}}", hostData, nullptr,
     AT(8, ".BinaryFunc", "range can't iterate over <func(string, string) string value>")},
    {"{{range .Rec}}x{{end}}", hostData, nullptr, AT(8, ".Rec", "range can't iterate over an error value")},
    {"{{range .}}x{{else}}E{{end}}", noValue, "E"},
    {"{{range .SI}}<{{.}}>{{end}}", hostData, "<3><4><5>"},
    {"{{range $i, $e := .SI}}{{$i}}={{$e}} {{end}}", hostData, "0=3 1=4 2=5 "},
    {"{{range $e := .SI}}{{$e}}{{end}}", hostData, "345"},
    {"{{range .PSI}}{{.}}{{end}}", hostData, "123"},
    {"{{range .SIEmpty}}x{{else}}E{{end}}{{range .SINil}}x{{else}}N{{end}}", hostData, "EN"},
    {"{{range $k, $v := .MSI}}{{$k}}={{$v}} {{end}}", hostData, "one=1 three=3 two=2 "},
    {"{{range $k, $v := .MII}}{{$k}}:{{$v}} {{end}}", hostData, "-1:-10 3:30 5:50 "},
    {"{{range .MSIEmpty}}x{{else}}E{{end}}{{range .MSINil}}x{{else}}N{{end}}", hostData, "EN"},
    {"{{range $i, $e := .Ch}}{{$i}}{{$e}} {{end}}", hostData, "01 12 23 "},
    {"{{range .NilCh}}x{{else}}N{{end}}", hostData, "N"},

    {"{{.k07}} {{index . \"k13\"}} {{.k03}} {{len .}} {{.k20}}", bigMap, "7 13 300 20 <no value>"},
    {"{{range $k, $v := .}}{{if eq $v 2 300 19}}{{$k}} {{end}}{{end}}", bigMap, "k02 k03 k19 "},

    {"{{.A}} {{printf \"%q\" .B}} {{.C}} {{len .C}} {{.D}}", shortRecord, nullptr,
     AT(46, ".D", "can't evaluate field D in type Pair")},
    {"{{.A}} {{printf \"%q\" .B}} {{.C}} {{len .C}}", shortRecord, "1 \"\" [] 0"},

    // Fields, operations and map entries.
    {"{{.I}} {{.U16}} {{.X}} {{.True}}", hostData, "17 16 x true"},
    {"{{.PI}} {{.NIL}} {{.Empty0}} {{.Empty1}} {{.Empty3}}", hostData, "23 <nil> <no value> 3 [7 8]"},
    {"{{.SI}} {{.SB}} {{.SINil}} {{.MSI}} {{.MSINil}}", hostData,
     "[3 4 5] [true false] [] map[one:1 three:3 two:2] map[]"},
    {"{{.Str}} {{.Err}} {{print .Str}}", hostData, "label#7 an error value label#7"},
    {"{{.Safe}}", hostData, "<b>bold</b>"},
    {"{{.MSI.two}} {{.MSI.nope}} {{.MSA.a}} {{.MSA.b}}", hostData, "2 <no value> alpha <no value>"},
    {"{{$.I}} {{$x := .MSI}}{{$x.one}}", hostData, "17 1"},
    {"{{.priv}}", hostData, nullptr, AT(2, ".priv", "priv is an unexported field of struct type Host")},
    {"{{.I 1}}", hostData, nullptr, AT(2, ".I", "I has arguments but cannot be invoked as function")},
    {"{{.MSI.one 1}}", hostData, nullptr, AT(6, ".MSI.one", "one is not a method but has arguments")},
    {"{{.Empty0.X}}", hostData, nullptr, AT(9, ".Empty0.X", "nil pointer evaluating interface {}.X")},
    {"{{.NIL.X}}", hostData, nullptr, AT(6, ".NIL.X", "nil pointer evaluating *int.X")},
    {"{{.PNil.I}}", hostData, nullptr, AT(7, ".PNil.I", "nil pointer evaluating *Host.I")},
    {"{{.PNil.Nope}}", hostData, nullptr, AT(7, ".PNil.Nope", "can't evaluate field Nope in type *Host")},
    {"{{.I.X}}", hostData, nullptr, AT(4, ".I.X", "can't evaluate field X in type int")},
    {"{{.MII.X}}", hostData, nullptr, AT(6, ".MII.X", "can't evaluate field X in type map[int]int")},
    {"{{.Nope}}", noValue, "<no value>"},
    {"{{(.).Nope}}", quendo, nullptr, AT(3, ".", "can't evaluate field Nope in type string")},
    {"{{.Method0}} {{.Method1 1234}} {{.Method2 16 \"hi\"}} {{\"x\" | .Method2 3}}", hostData,
     "M0 1234 Method2: 16 hi Method2: 3 x"},
    {"{{.MFloat 1}} {{.MFloat 2.5}} {{.MComplex 1i}} {{.MBool true}}", hostData, "1 2.5 (0+1i) yes"},
    {"{{.Method1 .PI}}", hostData, "23"},
    {"{{.Method1}}", hostData, nullptr, AT(2, ".Method1", "wrong number of args for Method1: want 1 got 0")},
    {"{{.Method0 1}}", hostData, nullptr,
     AT(2, ".Method0", "wrong number of args for Method0: want 0 got 1")},
    {"{{1 | .Method0}}", hostData, nullptr,
     AT(6, ".Method0", "wrong number of args for Method0: want 0 got 1")},
    {"{{.Method1 \"x\"}}", hostData, nullptr, AT(11, "\"x\"", "expected integer; found \"x\"")},
    {"{{.Method2 -1 \"x\"}}", hostData, nullptr, AT(11, "-1", "expected unsigned integer; found -1")},
    {"{{.MFloat \"a\"}}", hostData, nullptr, AT(10, "\"a\"", "expected float; found \"a\"")},
    {"{{.MComplex 1}}", hostData, nullptr, AT(12, "1", "expected complex; found 1")},
    {"{{.MBool 1}}", hostData, nullptr, AT(9, "1", "expected bool; found 1")},
    {"{{printf 1}}", hostData, nullptr, AT(9, "1", "expected string; found 1")},
    {"{{.MRecord 1}}", hostData, nullptr, AT(11, "1", "can't handle 1 for arg of type Host")},
    {"{{.Method1 .X}}", hostData, nullptr, AT(11, ".X", "wrong type for value; expected int; got string")},
    {"{{.Method1 .Empty0}}", hostData, nullptr,
     AT(11, ".Empty0", "wrong type for value; expected int; got interface {}")},
    {"{{.Method1 .MSI.nope}}", hostData, nullptr, AT(15, ".MSI.nope", "invalid value; expected int")},
    {"{{.Method1 .NIL}}", hostData, nullptr, AT(11, ".NIL", "dereference of nil pointer of type int")},
    {"{{.Method1 nil}}", hostData, nullptr, AT(11, "nil", "cannot assign nil to int")},
    {"{{.MyError false}}", hostData, "false"},
    {"{{.MyError true}}", hostData, nullptr, AT(2, ".MyError", "error calling MyError: my error")},
    {"{{.ThreeResults}}", hostData, nullptr,
     AT(2, ".ThreeResults", "can't call method/function \"ThreeResults\" with 3 results")},
    {"{{.BinaryFunc}}", hostData, nullptr,
     AT(2, "{{.BinaryFunc}}", "can't print {{.BinaryFunc}} of type func(string, string) string")},
    {"{{.Ch}}", hostData, nullptr, AT(2, "{{.Ch}}", "can't print {{.Ch}} of type chan int")},
    {"{{.BinaryFunc 1}}", hostData, nullptr,
     AT(2, ".BinaryFunc", "BinaryFunc has arguments but cannot be invoked as function")},

    // Pipelines and parenthesized pipelines.
    {"{{.SI | len}}", hostData, "3"},
    {"{{\"abc\" | len | printf \"%d!\"}}", quendo, "3!"},
    {"{{\"a\" | printf \"%s%s\" \"b\"}}", quendo, "ba"},
    {"{{\"a\" | printf}}", quendo, "a"},
    {"{{(len .)}} {{(len .) | printf \"%d!\"}}", quendo, "6 6!"},
    {"{{\"x\" | (len \"ab\")}}", quendo, "2"},
    {"{{(index .SI 1)}}", hostData, "4"},

    // and, or, not.
    {"{{and 1 0}} {{and 1 2}} {{and 0 2}} {{or 0 \"\"}}|{{or 0 3}} {{or 4 5}}", quendo, "0 2 0 |3 4"},
    {"{{not 0}} {{not .}} {{1 | not}}", quendo, "true false false"},
    {"{{and}}", quendo, nullptr, AT(2, "and", "wrong number of args for and: want at least 1 got 0")},
    {"{{not 1 2}}", quendo, nullptr, AT(2, "not", "wrong number of args for not: want 1 got 2")},
    {"{{and 0 (index . 9)}}", quendo, nullptr,
     AT(9, "index . 9", "error calling index: index out of range: 9")},

    // len.
    {"{{len .}}", quendo, "6"},
    {"{{len .SI}} {{len .MSI}} {{len .PSI}} {{len .Ch}} {{len .SINil}}", hostData, "3 3 3 3 0"},
    {"{{len .NIL}}", hostData, nullptr, AT(2, "len .NIL", "error calling len: len of nil pointer")},
    {"{{len 3}}", quendo, nullptr, AT(2, "len 3", "error calling len: len of type int")},
    {"{{len nil}}", quendo, nullptr, AT(2, "len nil", "error calling len: len of untyped nil")},

    // index.
    {"{{index . 0}}", quendo, "81"},
    {"{{index . 6}}", quendo, nullptr, AT(2, "index . 6", "error calling index: index out of range: 6")},
    {"{{index .SI 1}} {{index .MSI \"two\"}} {{index .MSI \"nope\"}} {{index .MSA \"nope\"}} {{index .SI}}",
     hostData, "4 2 0 <no value> [3 4 5]"},
    {"{{index .MII 3}} {{index .MII .U16}}", hostData, "30 0"},
    {"{{index .SI .U16}}", hostData, nullptr,
     AT(2, "index .SI .U16", "error calling index: index out of range: 16")},
    {"{{index .SI -1}}", hostData, nullptr,
     AT(2, "index .SI -1", "error calling index: index out of range: -1")},
    {"{{index .SI \"x\"}}", hostData, nullptr,
     AT(2, "index .SI \"x\"", "error calling index: cannot index slice/array with type string")},
    {"{{index .SI nil}}", hostData, nullptr,
     AT(2, "index .SI nil", "error calling index: cannot index slice/array with nil")},
    {"{{index nil 1}}", quendo, nullptr, AT(2, "index nil 1", "error calling index: index of untyped nil")},
    {"{{index .NIL 1}}", hostData, nullptr,
     AT(2, "index .NIL 1", "error calling index: index of nil pointer")},
    {"{{index 3 1}}", quendo, nullptr,
     AT(2, "index 3 1", "error calling index: can't index item of type int")},
    {"{{index . 0 0}}", quendo, nullptr,
     AT(2, "index . 0 0", "error calling index: can't index item of type uint8")},
    {"{{index .MSI 1}}", hostData, nullptr,
     AT(2, "index .MSI 1", "error calling index: value has type int; should be string")},
    {"{{index .MSI nil}}", hostData, nullptr,
     AT(2, "index .MSI nil", "error calling index: value is nil; should be of type string")},
    {"{{index}}", quendo, nullptr, AT(2, "index", "wrong number of args for index: want at least 1 got 0")},
    {"{{index \"abcdefghijklmnopqrstuvwxyz\" 99}}", quendo, nullptr,
     AT(2, "index \"abcdefghijklm...", "error calling index: index out of range: 99")},

    // call.
    {"{{call .BinaryFunc \"1\" \"2\"}} {{call .VariadicFunc}} {{call .VariadicFunc \"a\" \"b\"}}", hostData,
     "[1=2] <> <a+b>"},
    {"{{call .BinaryFunc \"1\"}}", hostData, nullptr,
     AT(2, "call .BinaryFunc \"1\"", "error calling call: wrong number of args: got 1 want 2")},
    {"{{call .BinaryFunc 1 \"2\"}}", hostData, nullptr,
     AT(2, "call .BinaryFunc 1 \"...", "error calling call: arg 0: value has type int; should be string")},
    {"{{call .I}}", hostData, nullptr, AT(2, "call .I", "error calling call: non-function of type int")},
    {"{{call .}}", quendo, nullptr, AT(2, "call .", "error calling call: non-function of type string")},
    {"{{call nil}}", quendo, nullptr, AT(2, "call nil", "error calling call: call of nil")},
    {"{{call .NilFunc}}", hostData, nullptr, AT(2, "call .NilFunc", "error calling call: call of nil")},
    {"{{call}}", quendo, nullptr, AT(2, "call", "wrong number of args for call: want at least 1 got 0")},

    // Comparisons.
    {"{{eq 1 1}} {{eq 1 2 3 1}} {{eq 1 2}} {{eq 16 .U16}} {{eq -1 .U16}} {{eq 1i 1i}}", hostData,
     "true true false true false true"},
    {"{{eq . \"Quendo\"}}", quendo, "true"},
    {"{{eq . 1}}", quendo, nullptr, AT(2, "eq . 1", "error calling eq: incompatible types for comparison")},
    {"{{eq 1.5 1}}", quendo, nullptr,
     AT(2, "eq 1.5 1", "error calling eq: incompatible types for comparison")},
    {"{{eq 1}}", quendo, nullptr, AT(2, "eq 1", "error calling eq: missing argument for comparison")},
    {"{{eq}}", quendo, nullptr, AT(2, "eq", "wrong number of args for eq: want at least 1 got 0")},
    {"{{eq .SI 1}}", hostData, nullptr, AT(2, "eq .SI 1", "error calling eq: invalid type for comparison")},
    {"{{eq nil 1}}", quendo, nullptr, AT(2, "eq nil 1", "error calling eq: invalid type for comparison")},
    {"{{lt 1 2}} {{lt 2 1}} {{lt -1 .U16}} {{lt .U16 -1}} {{lt 1.5 2.5}} {{lt \"a\" \"b\"}}", hostData,
     "true false true false true true"},
    {"{{le 2 2}} {{le 3 2}} {{gt 3 2}} {{gt 2 2}} {{ge 2 3}} {{ge 3 3}} {{ne 1 2}} {{ne \"a\" \"a\"}}",
     quendo, "true false true false false true true false"},
    {"{{lt true false}}", quendo, nullptr,
     AT(2, "lt true false", "error calling lt: invalid type for comparison")},
    {"{{lt 1i 2i}}", quendo, nullptr, AT(2, "lt 1i 2i", "error calling lt: invalid type for comparison")},
    {"{{lt 1 \"a\"}}", quendo, nullptr,
     AT(2, "lt 1 \"a\"", "error calling lt: incompatible types for comparison")},
    {"{{gt 1 \"a\"}}", quendo, nullptr,
     AT(2, "gt 1 \"a\"", "error calling gt: incompatible types for comparison")},
    {"{{ne 1 2 3}}", quendo, nullptr, AT(2, "ne", "wrong number of args for ne: want 2 got 3")},

    // Printing functions.
    {"{{print 1 2}}|{{print \"a\" \"b\"}}|{{print \"a\" 1 \"b\"}}|{{print 1 \"a\" 2}}|{{print}}|{{print "
     "nil}}",
     quendo, "1 2|ab|a1b|1a2||<nil>"},
    {"{{println 1 \"a\"}}", quendo, "1 a\n"},
    {"{{printf \"%d-%s\" 3 \"x\"}} {{printf \"%d\" \"x\"}} {{printf \"%5.2f\" 3.14159}} {{printf \"%x\" "
     "\"hi\"}}",
     quendo, "3-x %!d(string=x)  3.14 6869"},
    {"{{printf \"%v %q %T\" .SI \"q\" .}}", hostData, "[3 4 5] \"q\" Host"},
    {"{{printf .I}}", hostData, nullptr, AT(9, ".I", "wrong type for value; expected string; got int")},

    // Escaping functions.
    {"{{html .}}", markup, "a&lt;b&#34;c&amp;d&gt;e&#39;f"},
    {"{{html 1 2}} {{html \"a\" 1}} {{html .MSI.nope}} {{html .Safe}}", hostData,
     "1 2 a1 &lt;no value&gt; &lt;b&gt;bold&lt;/b&gt;"},
    {"{{js .}}", jsText, "a\\\\b\\'c\\\"d\\x3Ce\\x3Ef\\u0001g\xc3\xa9h\\u2028"},
    {"{{urlquery \"a b&c/\xc3\xa9~-_.\"}}", quendo, "a+b%26c%2F%C3%A9~-_."},

    // Template invocation.
    {"{{define \"x\"}}{{.}}{{end}}{{template \"x\"}}", quendo, "<no value>"},
    {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .}}", quendo, "[Quendo]"},
    {"{{define \"x\"}}{{$}}{{end}}{{template \"x\" 5}}", quendo, "5"},
    {"{{template \"y\"}}", quendo, nullptr, AT(11, "{{template \"y\"}}", "template \"y\" not defined")},
    {"{{define \"x\"}}{{.Nope}}{{end}}{{template \"x\" .}}", quendo, nullptr,
     "template: t:1:16: executing \"x\" at <.Nope>: can't evaluate field Nope in type string"},

    // Functions of the extra table.
    {"{{dec 5}}", quendo, "4"},
    {"a{{fails}}b", quendo, nullptr, AT(3, "fails", "error calling fails: it broke")},
    {"{{ghost 1}}", quendo, nullptr, AT(2, "ghost", "\"ghost\" is not a defined function")},
    {"{{range .}}{{range $k, $v := .}}{{$k}}{{$v}} {{end}}|{{end}}", mixedKeys, "1x 2a 3z |b1 00 a2 |"},
};

class ExecTableTest : public ::testing::TestWithParam<Case> {};

// Runs one row through both execution paths and holds them to the same output or the same message,
// so a change to one path that alters behaviour shows up under its trace label.
TEST_P(ExecTableTest, OutputOrError) {
  const Case& c = GetParam();
  TemplateSet set("t");
  // Parsing must succeed even for rows that expect an error, since their messages belong to
  // execution. The extra names are needed for dec, fails and ghost.
  auto parsed = set.parse("t", c.text, &kExtraNames);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // The compiled form (what execute runs) and the tree walk alike.
  for (bool treeWalk : {false, true}) {
    SCOPED_TRACE(treeWalk ? "tree walk" : "compiled");
    RecordingWriter out;
    // c.data() is called anew for each path. Sharing one value would let the first run empty the
    // channel that the second has to range over.
    auto status = treeWalk ? tmpl::executeTreeWalk(set, "t", out, c.data(), &extraFunctions())
                           : tmpl::execute(set, out, c.data(), &extraFunctions());
    if (c.error) {
      ASSERT_FALSE(status.ok()) << "output: " << out.joined();
      // The whole text is compared, position and context included. Output written before the
      // failure isn't checked here, only shown if the execution unexpectedly succeeds.
      EXPECT_EQ(status.error().text(), c.error);
    } else {
      ASSERT_TRUE(status.ok()) << status.error().text();
      EXPECT_EQ(out.joined(), c.output);
    }
  }
}

// Makes a separate test of each row. By default the tests are numbered by position, so inserting a
// row shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Table, ExecTableTest, ::testing::ValuesIn(kCases));

// ---- writes ----

TEST(ExecWrites, GreetingIsThreeWrites) {
  TemplateSet set("hello");
  ASSERT_TRUE(set.parse("Hello {{.}}\n").ok());
  RecordingWriter out;
  ASSERT_TRUE(tmpl::execute(set, out, quendo()).ok());
  // RecordingWriter offers no room, so literal text and the printed value arrive as separate
  // writes, in template order and without being joined.
  EXPECT_EQ(out.writes, (std::vector<std::string>{"Hello ", "Quendo", "\n"}));
}

TEST(ExecWrites, OutputBeforeAnErrorStays) {
  TemplateSet set("t");
  // The value of {{.}} is written before .Name fails on a string, and the trailing "b" lies beyond
  // the failure. This gives output on one side of the error and none on the other.
  ASSERT_TRUE(set.parse("a{{.}}{{.Name}}b").ok());
  RecordingWriter out;
  auto status = tmpl::execute(set, out, quendo());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(out.writes, (std::vector<std::string>{"a", "Quendo"}));
}

TEST(ExecWrites, WriterErrorIsReturnedUnchanged) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("a{{.}}b").ok());
  // The first write, "a", is accepted and the second, "Quendo", is refused. Execution must stop
  // there, so "b" isn't attempted.
  RecordingWriter out(/*failAt=*/1);
  auto status = tmpl::execute(set, out, quendo());
  ASSERT_FALSE(status.ok());
  // The writer's message comes back without the "template: t:..." prefix that execution errors
  // carry, so a caller can recognise its own failure.
  EXPECT_EQ(status.error().text(), "write sink: device full");
  EXPECT_EQ(out.writes, (std::vector<std::string>{"a"}));
}

// A writer that offers `room` bytes once; its first write() takes what the
// room holds (recorded as "[...]") before the bytes of the call.
class RoomWriter : public tmpl::Writer {
 public:
  // The offered range points into room_, so the string must not be resized and the object must not
  // be copied or moved while the offer stands. With room 0 the range is empty but still counts as
  // offered, as the "[]" in the first row's log shows.
  explicit RoomWriter(std::size_t room) : room_(room, '\0') { offerRoom(room_.data(), room_.data() + room); }
  support::Status write(std::string_view bytes) override {
    // The bytes in the room were produced before those of this call, so they must be logged first
    // to keep the output in order.
    takeRoom();
    log.emplace_back(bytes);
    return {};
  }
  void takeRoom() {
    // Withdrawing gives the number of bytes placed in the room and ends the offer. A second call
    // therefore logs nothing, which makes it harmless to call this again after write() has already
    // done so.
    if (roomOffered()) log.push_back("[" + room_.substr(0, withdrawRoom()) + "]");
  }
  std::vector<std::string> log;

 private:
  // Fixed storage for the whole life of the writer; the number of bytes in use is known from
  // withdrawRoom, not from the string's size.
  std::string room_;
};

TEST(ExecWrites, BytesGoToTheRoomUntilOneDoesNotFit) {
  struct Row {
    std::size_t room;
    std::vector<std::string> log;
  };
  // The pieces are 2, 6, 2 and 6 bytes long. With room 7, "ab" fits but "Quendo" would need 8, so
  // it goes to write(), and "cd" follows it there although 5 bytes were left. Room 8 holds exactly
  // the first two pieces. Room 16 holds all four, so write() isn't called at all.
  const Row rows[] = {
      {0, {"[]", "ab", "Quendo", "cd", "Quendo"}},
      {7, {"[ab]", "Quendo", "cd", "Quendo"}},
      {8, {"[abQuendo]", "cd", "Quendo"}},
      {16, {"[abQuendocdQuendo]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.room);
    TemplateSet set("t");
    ASSERT_TRUE(set.parse("ab{{.}}cd{{.}}").ok());
    RoomWriter out(row.room);
    ASSERT_TRUE(tmpl::execute(set, out, quendo()).ok());
    // Output that fits entirely stays in the room without any call to write(), so it has to be
    // collected here. For a room already withdrawn this adds nothing.
    out.takeRoom();
    EXPECT_EQ(out.log, row.log);
  }
}

TEST(ExecWrites, RoomTakesValuesOfEveryLengthWhole) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("{{.}}|").ok());
  // Value lengths run from 0 to 40; with the "|" that is at most 41 bytes, always within the room
  // of 64. Trying each length in turn catches a copy that goes wrong only at certain sizes.
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string value;
    // Neighbouring bytes differ, so a byte that is dropped, repeated or shifted changes the
    // comparison.
    for (std::size_t i = 0; i < n; ++i) value += static_cast<char>('a' + i % 26);
    RoomWriter out(64);
    ASSERT_TRUE(tmpl::execute(set, out, str(value)).ok());
    out.takeRoom();
    // A single bracketed entry shows that value and "|" both went through the room. A value of
    // length 0 gives "[|]".
    EXPECT_EQ(out.log, (std::vector<std::string>{"[" + value + "|]"}));
  }
}

TEST(ExecWrites, WithoutRoomEvenAnEmptyValueIsAWrite) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("a{{\"\"}}b").ok());
  RecordingWriter out;
  ASSERT_TRUE(tmpl::execute(set, out, quendo()).ok());
  // The empty string in the middle is the point: a writer without room sees a call even for zero
  // bytes, so the number of writes depends on the template's pieces and not on their length.
  EXPECT_EQ(out.writes, (std::vector<std::string>{"a", "", "b"}));
}

// ---- templates without trees ----

TEST(ExecIncomplete, ErrorsNameTheTemplate) {
  struct Row {
    const char* name;
    const char* text;  // null: nothing parsed
    const char* error;
  };
  // Three ways to lack a tree: the set's own template before any parse, a name the set doesn't
  // know, and a declared template reached by an invocation. The last one is found during
  // execution, so it alone carries a position and context.
  const Row rows[] = {
      {"t", nullptr, "template: t: \"t\" is an incomplete or empty template"},
      {"u", "x", "template: no template \"u\" associated with template \"t\""},
      {"t", "{{template \"z\"}}",
       "template: t:1:11: executing \"t\" at <{{template \"z\"}}>: \"z\" is an incomplete or empty template"},
  };
  for (const Row& row : rows) {
    TemplateSet set("t");
    // Declaring z makes it known without giving it a body. That is why its message says
    // "incomplete or empty" and not "not defined", the message for a name that was never declared.
    set.declare("z");
    // A null text must skip parse altogether, because even parsing an empty string gives the
    // template a tree.
    if (row.text) {
      ASSERT_TRUE(set.parse(row.text).ok());
    }
    RecordingWriter out;
    auto status = tmpl::execute(set, row.name, out, quendo());
    ASSERT_FALSE(status.ok()) << row.name;
    EXPECT_EQ(status.error().text(), row.error);
  }
}

TEST(ExecIncomplete, EmptyTextIsCompleteAndWritesNothing) {
  TemplateSet set("t");
  // The counterpart of the row with null text: after parsing "" the template is complete, and
  // execution succeeds.
  ASSERT_TRUE(set.parse("").ok());
  RecordingWriter out;
  ASSERT_TRUE(tmpl::execute(set, out, quendo()).ok());
  EXPECT_EQ(out.joined(), "");
}

// ---- deep invocation chains ----

// The size of the process's address space.
long mappedKiB() {
  std::ifstream statm("/proc/self/statm");
  // The first number in statm is the total program size in pages, the only one read here. If the
  // file can't be read the result is 0.
  long pages = 0;
  statm >> pages;
  // Dividing the page size first gives KiB per page: 4096-byte pages count as 4 each.
  return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// Plain data that a test can own on its stack and a second thread can fill through a pointer. An
// empty error means that execution succeeded.
struct DepthResult {
  std::string error;
  std::size_t outputBytes = 0;
};

// Executes an already parsed set, so that a caller can parse on a roomy stack and run just the
// execution on a small one.
DepthResult executeDeep(const TemplateSet& set, const Value& data) {
  RecordingWriter out;
  auto status = tmpl::execute(set, out, data, &extraFunctions());
  // Keeps the size of the output rather than its text, which is enough to count levels since the
  // deep templates write one byte per level.
  return {status.ok() ? "" : status.error().text(), out.joined().size()};
}

DepthResult runDeep(const char* text, Value data) {
  TemplateSet set("t");
  auto parsed = set.parse("t", text, &kExtraNames);
  // A parse failure travels back in the same field as an execution error, so it fails the caller's
  // comparison with its text visible.
  if (!parsed.ok()) return {parsed.error().text(), 0};
  return executeDeep(set, data);
}

// Runs `fn` on a thread whose whole stack is `bytes` long.
void onSmallStack(std::size_t bytes, void (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A failed ASSERT leaves just this function. The caller goes on with an untouched result, whose
  // empty error or zero byte count then fails its own checks.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  // Packs the function and its argument into the one pointer that a thread start accepts. It lives
  // in this frame, which is valid because the join below comes before the return.
  struct Start {
    void (*fn)(void*);
    void* arg;
  } start{fn, arg};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* s = static_cast<Start*>(p);
                  s->fn(s->arg);
                  return nullptr;
                },
                &start),
            0);
  // Waiting here keeps `start` and the caller's result alive while the thread uses them, and
  // guarantees that the result is fully written before the caller reads it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Template r invokes itself unconditionally and writes nothing, so the depth limit is the only
// thing that can end it.
const char kEndless[] = "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}";
// The column is that of the quoted name: the define takes columns 0 to 13 and `{{template ` 14 to
// 24, which puts the name at 25. The message names "r", the template holding the failing
// invocation.
const char kEndlessError[] =
    "template: t:1:25: executing \"r\" at <{{template \"r\" .}}>: exceeded maximum template depth (100000)";
// Counts down from dot, writing one "x" per level.
const char kCountdown[] =
    "{{define \"r\"}}{{if .}}x{{template \"r\" dec .}}{{end}}{{end}}{{template \"r\" .}}";

TEST(ExecDepth, EndlessRecursionFailsOnMainThread) {
  // Taken before the run so that the check below measures growth, not the total size of the
  // process.
  long before = mappedKiB();
  // Uses the thread that runs the tests, whatever the size of its stack; the next test repeats the
  // same recursion within 64 KiB.
  DepthResult r = runDeep(kEndless, quendo());
  EXPECT_EQ(r.error, kEndlessError);
  // The stack segments of the deep walk (about 100 MiB of them) are unmapped.
  EXPECT_LT(mappedKiB() - before, 16 * 1024);
}

TEST(ExecDepth, EndlessRecursionFailsOnSmallStack) {
  // The lambdas passed to onSmallStack become plain function pointers and so can't capture. The
  // result is therefore handed over as the void pointer and cast back inside.
  DepthResult r;
  onSmallStack(
      64 << 10, [](void* p) { *static_cast<DepthResult*>(p) = runDeep(kEndless, quendo()); }, &r);
  EXPECT_EQ(r.error, kEndlessError);
}

TEST(ExecDepth, DeepChainJustBelowTheLimitCompletesOnSmallStack) {
  DepthResult r;
  onSmallStack(
      64 << 10, [](void* p) { *static_cast<DepthResult*>(p) = runDeep(kCountdown, num(99999)); }, &r);
  // Starting from 99999 and counting down to 0 makes 100000 nested invocations, which equals the
  // limit in the error message without exceeding it.
  EXPECT_EQ(r.error, "");
  // The level where dot is 0 skips the if block, so there is one "x" fewer than there are
  // invocations.
  EXPECT_EQ(r.outputBytes, 99999u);
}

// Deep nesting of blocks and parentheses inside a deep invocation chain:
// parsed on this thread, executed on a small stack.
TEST(ExecDepth, DeepNestingInsideDeepChainOnSmallStack) {
  std::string body;
  // `with .` passes the same dot through all 45 levels. The surrounding if guarantees that dot
  // isn't 0 here, so none of the blocks is skipped.
  for (int i = 0; i < 45; ++i) body += "{{with .}}";
  // The eight nested prints turn the number into its text and pass it on unchanged, so len yields
  // its digit count: 4 for 2000, 1 for 7. In each case that is a single output character.
  body += "{{len (print (print (print (print (print (print (print (print .))))))))}}";
  for (int i = 0; i < 45; ++i) body += "{{end}}";
  // The body closes its blocks before the recursive invocation, so the nesting isn't accumulated
  // from level to level. Instead it is entered afresh at each depth, with the whole chain beneath
  // it.
  std::string text =
      "{{define \"r\"}}{{if .}}" + body + "{{template \"r\" dec .}}{{end}}{{end}}{{template \"r\" .}}";
  // Static so that the captureless lambda below can name it.
  static TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", text, &kExtraNames).ok());
  DepthResult r;
  onSmallStack(
      64 << 10, [](void* p) { *static_cast<DepthResult*>(p) = executeDeep(set, num(2000)); }, &r);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.outputBytes, 2000u);  // one digit count per level
}

// ---- concurrency ----

TEST(ExecConcurrency, OneSetServesManyThreads) {
  TemplateSet set("t");
  // One parse, then concurrent use. The template combines a range, an invocation and a field so
  // that the threads go through several kinds of node at once.
  ASSERT_TRUE(set.parse("{{define \"n\"}}<{{.}}>{{end}}{{range .SI}}{{template \"n\" .}}{{end}}{{.X}}").ok());
  // Sharing a single record works because the template reads just .SI and .X; a range over .Ch
  // would have the threads take values from each other.
  Value data = hostData();
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock. The threads count failures here and the
  // assertion is made once, after they have finished.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The loop index must be captured by value, since it changes while the threads run; the rest
    // is shared by reference and outlives them thanks to the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        RecordingWriter out;
        if (!tmpl::execute(set, out, data).ok() || out.joined() != "<3><4><5>x") ++failures[t];
      }
    });
  }
  // The counters may be read only after the joins.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(ExecChannels, RangeReceivesUntilTheSenderCloses) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("{{range .}}<{{.}}>{{else}}none{{end}}").ok());
  auto ch = std::make_shared<tmpl::BufferedChannel>();
  // Captures the shared pointer by value, so the sender holds its own share in the channel.
  std::thread sender([ch] {
    for (int i = 1; i <= 5; ++i) {
      // The pause makes it likely that the range finds the channel empty but still open. It must
      // wait then, and not treat an empty channel as finished.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ch->send(num(i));
    }
    // Ends the range. Without the close it would keep waiting after the fifth value.
    ch->close();
  });
  RecordingWriter out;
  auto status = tmpl::execute(set, out, Value::channel(Type::channelOf(intT()), ch));
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  sender.join();
  ASSERT_TRUE(status.ok()) << status.error().text();
  // At least one value arrived, so the else text "none" must not appear.
  EXPECT_EQ(out.joined(), "<1><2><3><4><5>");
}

// ---- the built-in table ----

TEST(Builtins, TableHoldsExactlyTheBuiltinNames) {
  // The comparison is exact and ordered, with the names sorted alphabetically. Adding or removing
  // a built-in means changing this list at the matching place.
  std::vector<std::string> want = {"and",   "call", "eq",    "ge",     "gt",      "html",
                                   "index", "js",   "le",    "len",    "lt",      "ne",
                                   "not",   "or",   "print", "printf", "println", "urlquery"};
  EXPECT_EQ(tmpl::builtinFunctions().names(), want);
}

}  // namespace
