// The compiled form of execution: the same bytes and the same errors as the
// tree walk (at the edges of each direct form), joined texts, executions
// nested on one thread, programs independent of later parsing, and no
// allocation per execution of the demo page once warm.
#include "template/exec/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "template/exec/exec.h"
#include "template/exec/functions.h"
#include "template/exec/value.h"
#include "template/html/escapers.h"
#include "template/html/template_set.h"
#include "template/parse/template_set.h"

namespace {
// Atomic because operator new below may run on any thread. Relaxed loads are enough there: the
// flag is a plain switch and publishes no other data.
std::atomic<bool> gCounting{false};
// One counter per thread keeps allocations of other threads out of the result. Its constant
// initial value needs no start-up code, so operator new can use it even before main.
thread_local std::size_t tAllocations = 0;
}  // namespace

// Counts this thread's allocations while a test asks for it.
// The replacement pair is malloc and free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) ++tAllocations;
  // malloc(0) may return null, which would look like a failed allocation here, so a request for
  // zero bytes takes one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    // Going through the throwing form counts these allocations too; only the failure is turned
    // into null.
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
// The size is not needed, as free finds the block by its pointer. Both forms must match the malloc
// in operator new.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tmpl::Type;
using tmpl::Value;

// Keeps each write as a separate element, so a test can check where the writes are divided or,
// through joined(), just the bytes. Its write never fails, so an error status in these tests comes
// from the execution itself.
class CollectingWriter : public tmpl::Writer {
 public:
  support::Status write(std::string_view bytes) override {
    // The view is copied into a string of its own, so the record stays valid whatever the caller
    // does with its buffer afterwards.
    writes.emplace_back(bytes);
    return {};
  }
  std::string joined() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// A string type with a String operation: not a plain string, so no direct
// text form may take it.
const Type* labelType() {
  // Built once, on the first call; later calls hand out the same pointer, so all Label values
  // share one type.
  static const Type* t = [] {
    Type& label = Type::named("Label", tmpl::Kind::String);
    label.addMethod(tmpl::makeFunction("String", {}, Type::stringType(), [](std::span<const Value> args) {
      // args[0] is the value the operation is called on: the Label "Q" gives "label:Q", which
      // makes it visible in the output whether the operation was used.
      return support::Result<Value>(Value::string("label:" + std::string(args[0].asString())));
    }));
    return &label;
  }();
  return t;
}

// Records of three types that all answer .Name (a field at different
// positions, and an operation that comes before the field), a map, a
// reference, and a list of them all: one action meets them in turn.
std::vector<Value> recordValues() {
  // The types are static because this function runs again for each template, while the types need
  // to be made only once. Name is field 0 in A but field 2 in B, so a field position remembered
  // from one type would be wrong for the other.
  static const Type* a = &Type::record("A", {{"Name", Type::stringType()}, {"Other", Type::intType()}});
  static const Type* b = &Type::record(
      "B", {{"Other", Type::intType()}, {"lower", Type::stringType()}, {"Name", Type::stringType()}});
  static const Type* m = [] {
    Type& t = Type::record("M", {{"Name", Type::stringType()}});
    // M has both a field and an operation called Name, with different texts, so the output shows
    // which of them was taken.
    t.addMethod(tmpl::makeFunction("Name", {}, Type::stringType(), [](std::span<const Value>) {
      return support::Result<Value>(Value::string("from the operation"));
    }));
    return &t;
  }();
  const Value ra = Value::record(a, {Value::string("a"), Value::integer(1)});
  // Values stand in the order of the type's fields: Other is 2, lower is "hidden", Name is "b".
  const Value rb = Value::record(b, {Value::integer(2), Value::string("hidden"), Value::string("b")});
  const Value rm = Value::record(m, {Value::string("field")});
  const Value map = Value::map(Type::mapOf(Type::stringType(), Type::stringType()),
                               {{Value::string("Name"), Value::string("m")}});
  const Value ref = Value::reference(ra);
  std::vector<Value> all = {ra, rb, rm, map, ref};
  // Copied before the list is added to all, so the list does not contain itself. The string added
  // next is last in the list: a range that prints .Name has already written output for five
  // elements when it reaches a value without fields.
  std::vector<Value> mixed = all;
  mixed.push_back(Value::string("no fields"));
  all.push_back(Value::list(Type::listOf(Type::any()), mixed));
  return all;
}

// The values each template is run with: twelve listed here and six from recordValues(), eighteen
// in all. Many do not suit a given template, which is intended, since errors are compared as well
// as output.
std::vector<Value> dataValues() {
  std::vector<Value> records = recordValues();
  std::vector<Value> values = {
      Value::string("Quendo"),
      Value::string("<a href=\"x?y=1&z\">'caf\xc3\xa9'</a>, longer than an inline string"),
      Value::string(""),
      Value::integer(-42),
      Value::unsignedInt(7),
      Value::boolean(true),
      Value::floating(1e6),
      Value(),
      Value::content("<b>bold</b>", tmpl::ContentKind::HTML),
      Value::content("javascript:x()", tmpl::ContentKind::URL),
      Value::string("Q", labelType()),
      Value::list(Type::listOf(Type::stringType()), {Value::string("a"), Value::string("b")}),
  };
  values.insert(values.end(), records.begin(), records.end());
  return values;
}

// Templates at the edges of the compiled form's direct paths: escaper chains
// on values that are and are not plain strings, quick calls at their limits,
// arity and conversion errors left to the tree walk, errors after output,
// and invocations.
const char* const kTemplates[] = {
    "Hello {{.}}\n",
    "{{. | _html_esc_text}}",
    "<{{. | _html_esc_attr_unquoted}}>",
    "{{. | _html_esc_url_filter | _html_esc_url_normalizer | _html_esc_attr}}",
    "{{. | _html_esc_js_value}}|{{len . | _html_esc_js_value}}",
    "{{. | _html_esc_comment}}{{. | _html_esc_css_value}}{{. | _html_esc_attr_name}}",
    "{{html .}}{{js .}}{{urlquery .}}{{html . 1}}{{. | urlquery | html}}",
    "{{len .}}{{len . | _html_esc_text}}",
    "{{index . 0}}{{index . -1}}",
    "ab{{index . 1 | _html_esc_text}}",
    "{{index . 100}}",
    "{{eq . \"Quendo\"}}{{eq . 1}}",
    "{{ne . 3}}{{lt . 3}}{{le . -42}}{{gt . .}}{{ge 1 2}}",
    "{{eq . \"a\" \"Quendo\"}}{{lt \"A\" .}}",
    "{{printf \"%s/%d/%q/%v\" . 6 . (len .)}}{{printf \"%c\" (index . 0) | _html_esc_text}}",
    "{{printf \"%d\"}}{{printf \"%s\" . 1}}{{print . 1 2 .}}{{println . 3}}",
    "{{printf \"%q\" . | _html_esc_text}}{{printf \"%v\" (len .) | _html_esc_attr}}{{print . | _html_esc_text}}",
    "a{{printf \"%c\" (index . 100) | _html_esc_text}}",
    "{{printf 1}}",
    "{{len}}",
    "{{len . .}}",
    "x{{. | len | printf \"%d\" | _html_esc_text}}",
    "{{with .}}[{{.}}]{{else}}none{{end}}{{if not .}}empty{{end}}",
    "{{if eq . \"Quendo\"}}yes{{else}}no{{end}}{{if lt \"A\" .}}after{{end}}{{if eq . 1}}never{{end}}",
    "{{with len .}}[{{.}}]{{else}}zero{{end}}{{if index . 0}}first{{end}}",
    "{{range .}}<{{.}}>{{else}}nothing{{end}}",
    "{{range $i, $e := .}}{{$i}}={{$e}};{{end}}",
    "{{$x := .}}{{$y := len $x}}{{$x}}{{$y}}",
    "{{define \"d\"}}({{.}}{{$}}){{end}}{{template \"d\" .}}{{template \"d\" \"lit\"}}{{template \"d\"}}",
    "{{define \"e\"}}in{{.Nope}}{{end}}before{{template \"e\" .}}",
    "{{template \"missing\" .}}",
    "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
    "{{.Name}}",
    "{{nil}}",
    "{{1 | printf \"%d %d\" 2}}",
    "{{true}}{{1.5}}{{'a'}}{{\"s\"}}{{9223372036854775807}}",
    "{{(len .) | _html_esc_text}}{{(.) | _html_esc_text}}",
    "{{and . 1}}{{or . 0}}{{not .}}",
    "{{call .}}",
    "{{.Name}}|{{.Other}}|{{.lower}}",
    "{{range .}}[{{.Name}}]{{end}}",
    "{{range .}}{{printf \"%v/%v\" .Name .Other}};{{end}}",
    "{{.Name.Deeper}}",
    "{{with .Name}}{{.}}{{end}}{{if .Other}}{{.Other | printf \"%d\"}}{{end}}",
};

// The parameter is the source text of one template from kTemplates.
class CompiledFormTest : public ::testing::TestWithParam<const char*> {};

// Runs one template through both forms with every data value and compares status, error text and
// output. The tree walk serves as the reference, so the table needs no expected results.
TEST_P(CompiledFormTest, WritesAndFailsAsTheTreeWalk) {
  // Tells the parser which function names to accept beyond the built-in ones. It is passed by
  // address and so has to live through the call to parse.
  const tmpl::FunctionNamePredicate escapers = [](std::string_view name) {
    return tmpl::isReservedHtmlEscaperName(name);
  };
  tmpl::TemplateSet set("t");
  auto parsed = set.parse("t", GetParam(), &escapers);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // Both forms get the same table, so a difference between them cannot come from the functions
  // they call.
  const tmpl::FunctionTable* extra = &tmpl::htmlEscaperFunctions();
  // Compiled once and reused for all values. Anything left behind by one execution, such as a
  // failed one or one with another type, would show up as a difference in the next.
  auto program = tmpl::Program::compile(set, extra);
  for (const Value& data : dataValues()) {
    CollectingWriter walked;
    support::Status walkStatus = tmpl::executeTreeWalk(set, "t", walked, data, extra);
    CollectingWriter compiled;
    support::Status compiledStatus = program->execute("t", compiled, data);
    // Names the data type in each failure below, as the template alone does not tell which value
    // was at fault.
    SCOPED_TRACE("data of type " + std::string(data.typeName()));
    // An ASSERT, because the error texts may be read only if both executions failed. The message
    // takes the error from whichever side has one.
    ASSERT_EQ(walkStatus.ok(), compiledStatus.ok())
        << (walkStatus.ok() ? compiledStatus : walkStatus).error().text();
    if (!walkStatus.ok()) {
      // The whole text is compared, so the position and the quoted action have to agree along with
      // the reason.
      EXPECT_EQ(compiledStatus.error().text(), walkStatus.error().text());
    }
    // Checked after failures too: output written before an error must be the same. The bytes are
    // compared joined, so the two forms may divide them into writes differently.
    EXPECT_EQ(compiled.joined(), walked.joined());
  }
}

// Makes each template a test of its own, so an ASSERT that stops one leaves the others running.
INSTANTIATE_TEST_SUITE_P(Table, CompiledFormTest, ::testing::ValuesIn(kTemplates));

TEST(CompiledForm, AdjacentTextsAreOneWrite) {
  tmpl::TemplateSet set("t");
  // The comment splits the text into "a" and "b" in the source, yet they must arrive as the single
  // write "ab".
  ASSERT_TRUE(set.parse("a{{/* gone */}}b{{.}}c").ok());
  CollectingWriter out;
  ASSERT_TRUE(tmpl::execute(set, out, Value::string("Q")).ok());
  EXPECT_EQ(out.writes, (std::vector<std::string>{"ab", "Q", "c"}));
}

// Actions of literals and built-ins print the same every time: each is
// still a write of its own. Host functions are called at every execution.
TEST(CompiledForm, ConstantActionsAreWritesOfTheirOwn) {
  // Captured by reference in tick, so it has to outlive the executions below.
  int calls = 0;
  tmpl::FunctionTable extra;
  extra.add(tmpl::makeFunction("tick", {Type::intType()}, Type::intType(),
                               [&](std::span<const Value> args) -> support::Result<Value> {
                                 ++calls;
                                 // The result depends on the number of calls so far: tick 10 gives
                                 // 11 in the first run and 12 in the second. A result kept from an
                                 // earlier call would be noticed.
                                 return Value::integer(args[0].asInt() + calls);
                               }));
  const tmpl::FunctionNamePredicate known = [&](std::string_view name) { return extra.contains(name); };
  tmpl::TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", "a{{\"b\"}}c{{printf \"%d-%s\" 3 (html \"<\")}}{{tick 10}}", &known).ok());
  auto program = tmpl::Program::compile(set, &extra);
  for (int run = 1; run <= 2; ++run) {
    CollectingWriter out;
    ASSERT_TRUE(program->execute(out, Value()).ok());
    // "a" and the constant "b" stay separate writes although both are known before execution. The
    // html call turns "<" into "&lt;", which printf places after "3-".
    EXPECT_EQ(out.writes, (std::vector<std::string>{"a", "b", "c", "3-&lt;", std::to_string(10 + run)}));
  }
  // Two runs, two calls: compiling must not call the host function.
  EXPECT_EQ(calls, 2);
}

TEST(CompiledForm, ErrorAfterOutputKeepsTheOutputAndPosition) {
  tmpl::TemplateSet set("t");
  ASSERT_TRUE(set.parse("one\ntwo {{.}} {{index . 9}} three").ok());
  CollectingWriter out;
  auto status = tmpl::execute(set, out, Value::string("Quendo"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(),
            "template: t:2:12: executing \"t\" at <index . 9>: error calling index: index out of range: 9");
  // The blank after the first action is still written, while " three" behind the failing action is
  // not.
  EXPECT_EQ(out.joined(), "one\ntwo Quendo ");
}

TEST(CompiledForm, AProgramKeepsTheTemplatesItWasMadeFrom) {
  tmpl::TemplateSet set("t");
  ASSERT_TRUE(set.parse("{{define \"x\"}}old{{end}}[{{template \"x\"}}]").ok());
  auto program = tmpl::Program::compile(set);
  // Replaces "x" after the program was made; the program must go on printing "[old]".
  ASSERT_TRUE(set.parse("x", "new").ok());
  CollectingWriter before;
  ASSERT_TRUE(program->execute(before, Value()).ok());
  EXPECT_EQ(before.joined(), "[old]");
  CollectingWriter after;
  // Executing the set itself, in contrast, has to pick up the new definition.
  ASSERT_TRUE(tmpl::execute(set, after, Value()).ok());
  EXPECT_EQ(after.joined(), "[new]");
}

// A host function that executes another template while the first execution
// is in the middle of its own pipeline: each keeps its own variables and
// buffers.
TEST(CompiledForm, ExecutionsNestOnOneThread) {
  tmpl::TemplateSet inner("inner");
  // Uses a variable $a and a printf pipeline, as the outer template does, so shared variables or
  // buffers would disturb one of the two.
  ASSERT_TRUE(inner.parse("{{$a := \"i\"}}{{$b := .}}<{{$a}}{{$b}}{{. | printf \"%s\"}}>").ok());
  auto innerProgram = tmpl::Program::compile(inner);
  tmpl::FunctionTable extra;
  extra.add(tmpl::makeFunction("nested", {Type::stringType()}, Type::stringType(),
                               [&](std::span<const Value> args) -> support::Result<Value> {
                                 CollectingWriter out;
                                 // An error of the inner execution becomes the result of the
                                 // function, which passes it on to the outer execution.
                                 if (auto s = innerProgram->execute(out, args[0]); !s.ok()) return s.error();
                                 return Value::string(out.joined());
                               }));
  const tmpl::FunctionNamePredicate known = [&](std::string_view name) { return extra.contains(name); };
  tmpl::TemplateSet outer("outer");
  ASSERT_TRUE(
      outer.parse("outer", "{{$a := \"o\"}}{{nested . | printf \"%s!\"}}{{$a}}{{nested \"x\"}}{{$a}}", &known)
          .ok());
  CollectingWriter out;
  // The program is a temporary that lives to the end of this statement; the output stays in the
  // writer and the outcome in status.
  auto status = tmpl::Program::compile(outer, &extra)->execute(out, Value::string("Q"));
  ASSERT_TRUE(status.ok()) << status.error().text();
  // With "Q" the inner template gives "<iQQ>", and the outer printf adds "!". Then $a must still
  // be "o", both here and after the second call, which gives "<ixx>".
  EXPECT_EQ(out.joined(), "<iQQ>!o<ixx>o");
}

// Without SOURCE_DIR the path is relative, so the test then has to run from the source root.
std::string demoPage() {
  return std::string(std::getenv("SOURCE_DIR") ? std::getenv("SOURCE_DIR") : ".") +
         "/demo/templates/main.html";
}

TEST(CompiledForm, DemoPageAllocatesNothingOnceWarm) {
  auto set = tmpl::HtmlTemplateSet::fromFiles({demoPage()});
  ASSERT_TRUE(set.ok()) << set.error().text();
  const Value data = Value::string("Quendo");
  CollectingWriter warm;
  // The first two executions are not counted, which leaves them free to do one-time work and let
  // buffers grow.
  ASSERT_TRUE(set.value()->execute(warm, data).ok());
  // CollectingWriter stores strings in a vector and would allocate by itself; this writer drops
  // the bytes, so only the execution is measured.
  class DiscardWriter : public tmpl::Writer {
   public:
    support::Status write(std::string_view) override { return {}; }
  } discard;
  ASSERT_TRUE(set.value()->execute(discard, data).ok());
  tAllocations = 0;
  gCounting = true;
  // No test macros are used while counting is on, because their own allocations would be added to
  // the total.
  for (int i = 0; i < 10; ++i) (void)set.value()->execute(discard, data);
  gCounting = false;
  EXPECT_EQ(tAllocations, 0u);
  // Twelve executions have taken place by now, and the escaping pass must have run just once, not
  // once per execution.
  EXPECT_EQ(set.value()->escapePasses(), 1u);
}

}  // namespace
