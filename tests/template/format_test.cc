// Printed forms of template values, print/println joining and printf over values.
#include "template/exec/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "template/exec/functions.h"
#include "template/exec/value.h"

namespace tmpl {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value S(std::string s) { return Value::string(std::move(s)); }
Value F(double f) { return Value::floating(f); }
Value B(bool b) { return Value::boolean(b); }
// Typed as uint8 rather than the default unsigned type, which is what lets byteList build a list
// that %s prints as text and %x as one run of hex.
Value Byte(uint8_t b) { return Value::unsignedInt(b, Type::uint8Type()); }

// The element type is given apart from the items, so an empty list still has one and prints as [].
Value intList(std::vector<int64_t> items) {
  std::vector<Value> values;
  for (int64_t i : items) values.push_back(I(i));
  return Value::list(Type::listOf(Type::intType()), std::move(values));
}

Value stringList(std::vector<std::string> items) {
  std::vector<Value> values;
  for (auto& s : items) values.push_back(S(s));
  return Value::list(Type::listOf(Type::stringType()), std::move(values));
}

// The cast maps a char to 0..255 even where char is signed: the byte \xAB becomes 171, not -85.
Value byteList(std::string_view bytes) {
  std::vector<Value> values;
  for (char c : bytes) values.push_back(Byte(static_cast<uint8_t>(c)));
  return Value::list(Type::listOf(Type::uint8Type()), std::move(values));
}

// Host types used across the tables.
struct HostData {
  const Type* page = &Type::record("main.Page", {{"Name", Type::stringType()}, {"Count", Type::intType()}});
  // The lambda needs the type by mutable reference to add its method; afterwards HostData keeps it
  // as a pointer to const.
  const Type* celsius = [] {
    Type& t = Type::named("main.Celsius", Kind::Int);
    // The receiver arrives as args[0], so a value of 21 prints as 21C, while %d passes the method
    // by and prints the bare number.
    t.addMethod(makeFunction("String", {}, Type::stringType(), [](std::span<const Value> args) {
      return support::Result<Value>(Value::string(std::to_string(args[0].asInt()) + "C"));
    }));
    return &t;
  }();
  const Type* failure = [] {
    Type& t = Type::record("main.Failure", {{"code", Type::intType()}});
    // This text replaces the whole record in plain printing and under %s and %x; %d reaches the
    // field instead, giving {28} for failureValue.
    t.addMethod(makeFunction("Error", {}, Type::stringType(), [](std::span<const Value>) {
      return support::Result<Value>(Value::string("disk full"));
    }));
    return &t;
  }();

  Value pageValue(std::string name, int64_t count) const {
    return Value::record(page, {S(std::move(name)), I(count)});
  }
  Value celsiusValue(int64_t degrees) const { return Value::integer(degrees, celsius); }
  Value failureValue() const { return Value::record(failure, {I(28)}); }
};

// Built on the first call and not deleted, so every case sees the same type pointers and no
// destructor runs at exit while values may still refer to them.
const HostData& host() {
  static const HostData* data = new HostData;
  return *data;
}

// An empty channel whose receive returns nullopt at once instead of waiting. It gives the refusal
// test a channel value that is not nil.
class NoChannel : public Channel {
 public:
  std::optional<Value> receive() override { return std::nullopt; }
  size_t length() const override { return 0; }
};

// Pairs go in as the caller orders them, so a case given b, a, c and expecting a, b, c checks that
// the printed order doesn't follow insertion.
Value stringIntMap(std::vector<std::pair<std::string, int64_t>> entries) {
  std::vector<std::pair<Value, Value>> pairs;
  for (auto& [k, v] : entries) pairs.emplace_back(S(k), I(v));
  return Value::map(Type::mapOf(Type::stringType(), Type::intType()), std::move(pairs));
}

struct PrintedCase {
  std::string name;
  Value value;
  std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in place
// of a dump of its bytes.
void PrintTo(const PrintedCase& c, std::ostream* os) { *os << c.name; }

class PrintedFormTest : public ::testing::TestWithParam<PrintedCase> {};

TEST_P(PrintedFormTest, AppendsThePrintedForm) {
  const PrintedCase& c = GetParam();
  // The leading character would be lost if appendPrinted overwrote its output instead of
  // appending.
  std::string out = "<";
  ASSERT_TRUE(appendPrinted(out, c.value));
  EXPECT_EQ(out, "<" + c.expected);
}

const double kInf = std::numeric_limits<double>::infinity();

// Floats use the shortest digits that read back to the same value at their own width: 0.1f prints
// 0.1, not 0.10000000149011612. The rows fix where exponents begin: 100000 and 0.0001 are written
// out, 1e6 and 1e-5 become 1e+06 and 1e-05. Map entries are sorted by key, with NaN ahead of -1.
// References are followed to their target, and a String or Error method replaces the value's own
// form, also inside a list. An absent value and a nil one print differently.
INSTANTIATE_TEST_SUITE_P(
    Values, PrintedFormTest,
    ::testing::Values(
        PrintedCase{"NoValue", Value(), "<no value>"}, PrintedCase{"String", S("Quendo"), "Quendo"},
        PrintedCase{"StringBytes", S("a\x01\xFF"), "a\x01\xFF"}, PrintedCase{"True", B(true), "true"},
        PrintedCase{"False", B(false), "false"}, PrintedCase{"Int", I(3), "3"},
        PrintedCase{"Negative", I(-17), "-17"},
        PrintedCase{"Int8", Value::integer(-8, Type::basic(Kind::Int8)), "-8"},
        PrintedCase{"Uint8", Byte(81), "81"},
        PrintedCase{"Uint64", Value::unsignedInt(UINT64_MAX, Type::basic(Kind::Uint64)),
                    "18446744073709551615"},
        PrintedCase{"Float", F(1.5), "1.5"}, PrintedCase{"Million", F(1e6), "1e+06"},
        PrintedCase{"HundredThousand", F(100000.0), "100000"}, PrintedCase{"Small", F(1e-5), "1e-05"},
        PrintedCase{"TenThousandth", F(0.0001), "0.0001"}, PrintedCase{"Huge", F(1e21), "1e+21"},
        PrintedCase{"NegativeZero", F(-0.0), "-0"}, PrintedCase{"NaN", F(std::nan("")), "NaN"},
        PrintedCase{"Inf", F(kInf), "+Inf"}, PrintedCase{"Denormal", F(5e-324), "5e-324"},
        PrintedCase{"Max", F(1.7976931348623157e308), "1.7976931348623157e+308"},
        PrintedCase{"Sum", F(0.1 + 0.2), "0.30000000000000004"},
        PrintedCase{"Float32", Value::floating(0.1f, Type::basic(Kind::Float32)), "0.1"},
        PrintedCase{"Complex", Value::complex({1, 2}), "(1+2i)"},
        PrintedCase{"ComplexNegative", Value::complex({-1.5, -1e6}), "(-1.5-1e+06i)"},
        PrintedCase{"ComplexNaN", Value::complex({0, std::nan("")}), "(0+NaNi)"},
        PrintedCase{"Content", Value::content("<b>x</b>", ContentKind::HTML), "<b>x</b>"},
        PrintedCase{"NilReference", Value::nilReference(Type::referenceTo(Type::intType())), "<nil>"},
        PrintedCase{"Reference", Value::reference(I(7)), "7"},
        PrintedCase{"ReferenceChain", Value::reference(Value::reference(S("deep"))), "deep"},
        PrintedCase{"NilInterface", Value::nilInterface(), "<nil>"},
        PrintedCase{"NilError", Value::nilInterface(Type::error()), "<nil>"},
        PrintedCase{"IntList", intList({1, 2, 3}), "[1 2 3]"}, PrintedCase{"EmptyList", intList({}), "[]"},
        PrintedCase{"StringList", stringList({"a", "b c"}), "[a b c]"},
        PrintedCase{"ByteList", byteList("hi"), "[104 105]"},
        PrintedCase{
            "NestedList",
            Value::list(Type::listOf(Type::any()), {intList({1}), S("x"), Value::nilInterface(), F(2.5)}),
            "[[1] x <nil> 2.5]"},
        PrintedCase{"MapSorted", stringIntMap({{"b", 2}, {"a", 1}, {"c", 3}}), "map[a:1 b:2 c:3]"},
        PrintedCase{
            "MapIntKeys",
            Value::map(Type::mapOf(Type::intType(), Type::stringType()), {{I(10), S("x")}, {I(-2), S("y")}}),
            "map[-2:y 10:x]"},
        PrintedCase{"MapFloatKeys",
                    Value::map(Type::mapOf(Type::float64Type(), Type::boolType()),
                               {{F(2.5), B(true)}, {F(std::nan("")), B(false)}, {F(-1), B(true)}}),
                    "map[NaN:false -1:true 2.5:true]"},
        PrintedCase{"EmptyMap", stringIntMap({}), "map[]"},
        PrintedCase{"Record", host().pageValue("home", 2), "{home 2}"},
        PrintedCase{"ReferenceToRecord", Value::reference(host().pageValue("x", 0)), "{x 0}"},
        PrintedCase{"StringOperation", host().celsiusValue(21), "21C"},
        PrintedCase{"StringOperationThroughReference", Value::reference(host().celsiusValue(-4)), "-4C"},
        PrintedCase{"ErrorOperation", host().failureValue(), "disk full"},
        PrintedCase{
            "OperationsInList",
            Value::list(Type::listOf(host().celsius), {host().celsiusValue(1), host().celsiusValue(2)}),
            "[1C 2C]"}));

// The table's cases register as Values/PrintedFormTest, so a plain TEST may use the same suite
// name.
TEST(PrintedFormTest, FunctionsAndChannelsCannotBePrinted) {
  auto f = makeFunction("f", {}, Type::stringType(),
                        [](std::span<const Value>) { return support::Result<Value>(Value::string("")); });
  const Type* chanType = Type::channelOf(Type::intType());
  // Refusal passes through a reference and covers nil channels and nil functions, unlike nil
  // references and interfaces, which do have a printed form.
  Value unprintable[] = {Value::function(f), Value::reference(Value::function(f)),
                         Value::channel(chanType, std::make_shared<NoChannel>()), Value::nilChannel(chanType),
                         Value::nilFunction(f->type())};
  for (const Value& v : unprintable) {
    std::string out = "kept";
    EXPECT_FALSE(appendPrinted(out, v)) << v.typeName();
    // A refused value must leave the caller's text as it was, with no partial output.
    EXPECT_EQ(out, "kept");
  }
}

// Uncut, 2000 lists around one digit would print 2000 opening and 2000 closing brackets, 4001
// characters in all. The length limit and the dots show that the walk stops early, yet the call
// still reports success.
TEST(PrintedFormTest, DeepNestingIsCut) {
  Value v = I(1);
  for (int i = 0; i < 2000; ++i) v = Value::list(Type::listOf(Type::any()), {v});
  std::string out;
  ASSERT_TRUE(appendPrinted(out, v));
  EXPECT_NE(out.find("..."), std::string::npos);
  EXPECT_LT(out.size(), 300u);
}

struct JoinCase {
  std::vector<Value> args;
  std::string print;
  std::string println;
};

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, PrintAndPrintln) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(sprint(c.args), c.print);
  EXPECT_EQ(sprintln(c.args), c.println);
}

// print puts a blank only between two neighbours that are both not strings; println puts one
// between all neighbours and ends the line. So 1, x, 2, 2.5 gives "1x2 2.5" from print: the string
// x suppresses the blanks on either side of it, while 2 and 2.5 keep theirs. HTML content counts
// as a string here, an absent value does not.
INSTANTIATE_TEST_SUITE_P(
    Operands, JoinTest,
    ::testing::Values(JoinCase{{}, "", "\n"}, JoinCase{{S("a"), S("b")}, "ab", "a b\n"},
                      JoinCase{{I(1), I(2)}, "1 2", "1 2\n"},
                      JoinCase{{S("a"), I(1), S("b")}, "a1b", "a 1 b\n"},
                      JoinCase{{I(1), S("x"), I(2), F(2.5)}, "1x2 2.5", "1 x 2 2.5\n"},
                      JoinCase{{Value::content("<i>", ContentKind::HTML), I(3)}, "<i>3", "<i> 3\n"},
                      JoinCase{{Value(), Value()}, "<no value> <no value>", "<no value> <no value>\n"},
                      JoinCase{{B(true), intList({1, 2})}, "true [1 2]", "true [1 2]\n"}));

// A mismatch between format and arguments isn't reported as a failure: sprintf writes a marker
// into the text, so expected may hold one, such as %!d(MISSING).
struct SprintfCase {
  std::string format;
  std::vector<Value> args;
  std::string expected;
};

void PrintTo(const SprintfCase& c, std::ostream* os) { *os << "format " << c.format; }

class SprintfTest : public ::testing::TestWithParam<SprintfCase> {};

TEST_P(SprintfTest, Formats) {
  const SprintfCase& c = GetParam();
  EXPECT_EQ(sprintf(c.format, c.args), c.expected);
}

// Flags and widths reach the elements: %03d on a list of 7 gives [007]. A star takes its width or
// precision from the next argument, here a uint8 or an int32: 4 and 7 print 7 in four columns. A
// float there gives a BADWIDTH marker and is used up, and the 7 still prints. In the %.32q row the
// precision counts characters before quoting: U+2028 and 31 digits make 32, though the escaped
// text is longer. Surplus arguments are listed after the output under EXTRA.
INSTANTIATE_TEST_SUITE_P(
    Values, SprintfTest,
    ::testing::Values(
        SprintfCase{"Hello %s!", {S("Quendo")}, "Hello Quendo!"},
        SprintfCase{"%d|%5.2f|%q|%x", {I(42), F(3.14159), S("a\"b"), S("hi")}, "42| 3.14|\"a\\\"b\"|6869"},
        SprintfCase{"%v|%+v|%#v",
                    {host().pageValue("a", 1), host().pageValue("a", 1), host().pageValue("a", 1)},
                    "{a 1}|{Name:a Count:1}|main.Page{Name:\"a\", Count:1}"},
        SprintfCase{"%+v",
                    {Value::list(Type::listOf(host().page), {host().pageValue("p", 3)})},
                    "[{Name:p Count:3}]"},
        SprintfCase{"%#v|%#v|%#v",
                    {stringList({"a"}), stringIntMap({{"k", 1}}), Value::unsignedInt(255)},
                    "[]string{\"a\"}|map[string]int{\"k\":1}|0xff"},
        SprintfCase{"%d|%x|%03d", {intList({1, 2}), intList({255, 16}), intList({7})}, "[1 2]|[ff 10]|[007]"},
        SprintfCase{"%s|%x|%q|%X",
                    {byteList("hi"), byteList("hi"), byteList("\n"), byteList("\xAB")},
                    "hi|6869|\"\\n\"|AB"},
        SprintfCase{"%d", {stringList({"a"})}, "[%!d(string=a)]"},
        SprintfCase{
            "%5v|%-4v|", {stringIntMap({{"a", 1}}), intList({1, 2})}, "map[    a:    1]|[1    2   ]|"},
        SprintfCase{
            "%s|%v|%d|%q",
            {host().celsiusValue(5), host().celsiusValue(5), host().celsiusValue(5), host().celsiusValue(5)},
            "5C|5C|5|\"5C\""},
        SprintfCase{"%s|%x|%d",
                    {host().failureValue(), host().failureValue(), host().failureValue()},
                    "disk full|6469736b2066756c6c|{28}"},
        SprintfCase{"%d", {host().celsiusValue(5)}, "5"},
        SprintfCase{"%T|%T|%T|%T|%T",
                    {I(1), S(""), stringIntMap({}), Value::reference(I(1)), Value()},
                    "int|string|map[string]int|*int|<nil>"},
        SprintfCase{
            "%T %T", {host().pageValue("", 0), Value::content("", ContentKind::HTML)}, "main.Page tmpl.HTML"},
        SprintfCase{"%d|%v|%s",
                    {Value::reference(I(9)), Value::nilReference(Type::referenceTo(Type::intType())),
                     Value::nilReference(Type::referenceTo(Type::intType()))},
                    "9|<nil>|%!s(*int=<nil>)"},
        SprintfCase{
            "%v|%d|%s", {Value(), Value(), Value::nilInterface()}, "<no value>|%!d(<no value>)|%!s(<nil>)"},
        SprintfCase{"%d", {S("hi")}, "%!d(string=hi)"}, SprintfCase{"%d %d", {I(1)}, "1 %!d(MISSING)"},
        SprintfCase{"%d", {I(1), S("x")}, "1%!(EXTRA string=x)"},
        SprintfCase{"%s", {S("a"), Value(), Value::nilInterface()}, "a%!(EXTRA <no value>, <nil>)"},
        SprintfCase{"%z", {I(1)}, "%!z(int=1)"}, SprintfCase{"%!", {}, "%!!(MISSING)"},
        SprintfCase{"%", {}, "%!(NOVERB)"},
        SprintfCase{
            "%*d|%.*s", {Byte(4), I(7), Value::integer(2, Type::basic(Kind::Int32)), S("abc")}, "   7|ab"},
        SprintfCase{"%*d", {F(4), I(7)}, "%!(BADWIDTH)7"},
        SprintfCase{"%c|%U|%#U|%q",
                    {Byte('A'), Value::integer(0x2028, Type::basic(Kind::Int32)),
                     Value::integer('#', Type::basic(Kind::Int32)), Value::integer('\t')},
                    "A|U+2028|U+0023 '#'|'\\t'"},
        SprintfCase{"%.32q",
                    {S("\xE2\x80\xA8"
                       "0123456789012345678901234567890123456789")},
                    "\"\\u20280123456789012345678901234567890\""},
        SprintfCase{"%v %.3v %8.3e",
                    {Value::complex({0.5, -2}), Value::complex({1.23456, 1}), F(123456)},
                    "(0.5-2i) (1.23+1i) 1.235e+05"},
        SprintfCase{
            "%t %v", {B(false), Value::complex({1, 0}, Type::basic(Kind::Complex64))}, "false (1+0i)"}));

// printf accepts functions that appendPrinted refuses. Addresses change between runs, so only the
// 0x prefix and the fixed text around them are checked. Under %d a function gives a marker holding
// its type and address.
TEST(SprintfTest, FunctionsAndChannelsPrintAsAddressesInsidePrintf) {
  auto f = makeFunction("f", {}, Type::stringType(),
                        [](std::span<const Value>) { return support::Result<Value>(Value::string("")); });
  std::vector<Value> args = {Value::function(f), Value::nilFunction(f->type())};
  std::string out = sprintf("%v|%v|%d", std::vector<Value>{args[0], args[1], args[0]});
  EXPECT_EQ(out.substr(0, 2), "0x");
  EXPECT_NE(out.find("|<nil>|%!d(func() string=0x"), std::string::npos) << out;
}

// Each call adds to what the one before left: 1, then 1, then 1 with a newline.
TEST(SprintfTest, AppendsToTheCallersText) {
  std::string out = "kept:";
  std::vector<Value> args = {I(1)};
  appendSprintf(out, "%d", args);
  appendSprint(out, args);
  appendSprintln(out, args);
  EXPECT_EQ(out, "kept:111\n");
}

}  // namespace
}  // namespace tmpl
