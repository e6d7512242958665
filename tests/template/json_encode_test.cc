/*
 * Checks the exact JSON text that encodeJson gives for template values, and the exact error text
 * where it refuses one. Most cases sit in one table, where a row holds a value and either the JSON
 * or the error expected for it. The helpers above the table build the values, among them a string
 * type whose own operation supplies the JSON, so a row can feed the encoder any text. Functions
 * and channels are tested apart from the table, and the last test encodes a very deep list on a
 * thread with a small stack.
 */
#include "template/html/json_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include "template/exec/functions.h"

namespace tmpl {
namespace {

using namespace std::string_literals;

Value str(std::string s) { return Value::string(std::move(s)); }
Value integer(std::int64_t i) { return Value::integer(i); }

// An empty vector gives a list with no elements, which encodes as "[]". A nil list comes from
// Value::zero and encodes as "null", so the two must not be swapped.
Value stringList(std::vector<std::string> items) {
  std::vector<Value> elements;
  for (auto& s : items) elements.push_back(str(s));
  return Value::list(Type::listOf(Type::stringType()), std::move(elements));
}

// A record type "Page" with an exported and an unexported field.
const Type* pageType() {
  // Built once, so all Page values share one type. Values must list their fields in this order.
  // "hidden" starts with a small letter and is left out of the JSON, although a value still has to
  // supply it.
  static const Type* t = &Type::record("Page", {{"Title", Type::stringType()},
                                                {"hidden", Type::intType()},
                                                {"Tags", Type::listOf(Type::stringType())}});
  return t;
}

// A named string type whose JSON comes from its own operation, which returns
// the string's own text as the JSON (so tests choose the text).
const Type* rawJsonType() {
  static const Type* t = [] {
    Type& type = Type::named("RawJSON", Kind::String);
    // The encoder finds the operation by this name, so the constant is used instead of a
    // spelled-out string.
    type.addMethod(makeFunctionWithError(std::string(kJsonEncodingOperation), {}, Type::stringType(),
                                         [](std::span<const Value> args) -> support::Result<Value> {
                                           // The text "fail" is a signal to return an error, which
                                           // lets a row reach the path where the operation itself
                                           // fails.
                                           if (args[0].asString() == "fail")
                                             return support::Error("no JSON today");
                                           // The text is handed over as it is. The rows show that
                                           // the encoder then checks it, removes spaces between
                                           // tokens and escapes "<" within strings.
                                           return Value::string(std::string(args[0].asString()));
                                         }));
    return &type;
  }();
  return t;
}

// The label is printed when a check fails, since rows are not numbered.
struct Row {
  const char* what;
  Value value;
  std::string expected;  // the JSON text, or the error text when `fails`
  bool fails = false;
};

TEST(EncodeJson, EncodesValuesAndHostData) {
  // Map output must not depend on the order of insertion: b, a, < comes out as <, a, b.
  const Type* mapStringInt = Type::mapOf(Type::stringType(), Type::intType());
  // Integer keys are sorted as text, not as numbers: "-1", "10", "9", because "1" comes before
  // "9".
  const Type* mapIntString = Type::mapOf(Type::intType(), Type::stringType());
  const Row rows[] = {
      {"no value", Value(), "null"},
      {"nil interface", Value::nilInterface(), "null"},
      {"true", Value::boolean(true), "true"},
      {"false", Value::boolean(false), "false"},
      {"int", integer(-42), "-42"},
      {"int64 min", integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value::unsignedInt(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"uint8", Value::unsignedInt(81, Type::uint8Type()), "81"},
      {"float", Value::floating(1.5), "1.5"},
      {"float integral", Value::floating(100000), "100000"},
      {"float 1e20", Value::floating(1e20), "100000000000000000000"},
      {"float 1e21", Value::floating(1e21), "1e+21"},
      {"float 1e-6", Value::floating(1e-6), "0.000001"},
      {"float 1e-7", Value::floating(1e-7), "1e-7"},
      {"float -1.25e-100", Value::floating(-1.25e-100), "-1.25e-100"},
      {"float 0.1", Value::floating(0.1), "0.1"},
      {"float zero", Value::floating(0.0), "0"},
      {"float32", Value::floating(static_cast<double>(0.1f), Type::basic(Kind::Float32)), "0.1"},
      {"string", str("Quendo"), "\"Quendo\""},
      {"string escapes", str("\"\\\n\r\t/"), "\"\\\"\\\\\\n\\r\\t/\""},
      {"html specials", str("</script>&"), "\"\\u003c/script\\u003e\\u0026\""},
      {"controls", str("\x01\b\f\x1f\x7f"s), "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"nul", str("a\0b"s), "\"a\\u0000b\""},
      {"line separators", str("a\u2028b\u2029c"), "\"a\\u2028b\\u2029c\""},
      {"bad utf-8", str("a\xff\xc3z"), "\"a\\ufffd\\ufffdz\""},
      {"non-ascii", str("\u00e9\U0001F600"), "\"\u00e9\U0001F600\""},
      {"typed string", Value::content("<b>", ContentKind::HTML), "\"\\u003cb\\u003e\""},
      {"list", stringList({"a", "</script>"}), "[\"a\",\"\\u003c/script\\u003e\"]"},
      {"empty list", stringList({}), "[]"},
      {"nil list", Value::zero(Type::listOf(Type::stringType())), "null"},
      {"mixed list", Value::list(Type::listOf(Type::any()), {integer(1), Value(), Value::boolean(false)}),
       "[1,null,false]"},
      {"array", Value::list(Type::arrayOf(Type::intType(), 2), {integer(1), integer(2)}), "[1,2]"},
      {"map sorted by key",
       Value::map(mapStringInt, {{str("b"), integer(2)}, {str("a"), integer(1)}, {str("<"), integer(0)}}),
       "{\"\\u003c\":0,\"a\":1,\"b\":2}"},
      {"int keys sorted as text",
       Value::map(mapIntString, {{integer(10), str("x")}, {integer(9), str("y")}, {integer(-1), str("z")}}),
       "{\"-1\":\"z\",\"10\":\"x\",\"9\":\"y\"}"},
      {"nil map", Value::zero(mapStringInt), "null"},
      {"empty map", Value::map(mapStringInt, {}), "{}"},
      {"record", Value::record(pageType(), {str("Home"), integer(7), stringList({"x"})}),
       "{\"Title\":\"Home\",\"Tags\":[\"x\"]}"},
      {"reference", Value::reference(integer(3)), "3"},
      {"nil reference", Value::nilReference(Type::referenceTo(pageType())), "null"},
      {"reference to record",
       Value::reference(Value::record(pageType(), {str("A"), integer(0), stringList({})})),
       "{\"Title\":\"A\",\"Tags\":[]}"},
      {"own operation, compacted",
       Value::string(" { \"a\" : [1, 2.5e3, true] , \"<\":\"\u2028\"} ", rawJsonType()),
       "{\"a\":[1,2.5e3,true],\"\\u003c\":\"\\u2028\"}"},
      {"own operation inside a list",
       Value::list(Type::listOf(rawJsonType()), {Value::string("null", rawJsonType())}), "[null]"},
      {"complex", Value::complex({1, 2}), "json: unsupported type: complex128", true},
      {"NaN", Value::floating(std::nan("")), "json: unsupported value: NaN", true},
      {"+Inf", Value::floating(HUGE_VAL), "json: unsupported value: +Inf", true},
      {"-Inf in a list", Value::list(Type::listOf(Type::float64Type()), {Value::floating(-HUGE_VAL)}),
       "json: unsupported value: -Inf", true},
      {"bool keys", Value::map(Type::mapOf(Type::boolType(), Type::intType()), {}),
       "json: unsupported type: map[bool]int", true},
      {"operation error", Value::string("fail", rawJsonType()),
       "json: error calling EncodeJSON for type RawJSON: no JSON today", true},
      {"operation gives bad JSON", Value::string("[1,", rawJsonType()),
       "json: error calling EncodeJSON for type RawJSON: unexpected end of JSON input", true},
      {"operation gives two values", Value::string("1 2", rawJsonType()),
       "json: error calling EncodeJSON for type RawJSON: invalid character '2' at offset 2", true},
      {"operation gives script", Value::string("alert(1)", rawJsonType()),
       "json: error calling EncodeJSON for type RawJSON: invalid character 'a' at offset 0", true},
  };
  for (const Row& row : rows) {
    support::Result<std::string> json = encodeJson(row.value);
    if (row.fails) {
      // ASSERT stops here on the wrong outcome, because the next line reads the error, which
      // exists only on failure. The message prints the JSON that came out instead.
      ASSERT_FALSE(json.ok()) << row.what << ": " << json.value();
      EXPECT_EQ(json.error().text(), row.expected) << row.what;
    } else {
      // The reverse case: the value may be read only after success, and the message shows the
      // error otherwise.
      ASSERT_TRUE(json.ok()) << row.what << ": " << json.error().text();
      EXPECT_EQ(json.value(), row.expected) << row.what;
    }
  }
}

TEST(EncodeJson, RefusesFunctionsAndChannels) {
  FunctionPtr f =
      makeFunction("f", {}, Type::stringType(),
                   [](std::span<const Value>) -> support::Result<Value> { return Value::string("x"); });
  Value function = Value::function(f);
  // The function sits inside a list, so the refusal has to come from an element and fail the whole
  // encoding.
  support::Result<std::string> json = encodeJson(Value::list(Type::listOf(Type::any()), {function}));
  ASSERT_FALSE(json.ok());
  // The expected name is taken from the value itself, so this test does not fix how a function
  // type is spelled.
  EXPECT_EQ(json.error().text(), "json: unsupported type: " + std::string(function.typeName()));
  // The channel is nil, yet it is refused, whereas a nil list, map or reference encodes as null.
  json = encodeJson(Value::nilChannel(Type::channelOf(Type::intType())));
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().text(), "json: unsupported type: chan int");
}

TEST(EncodeJson, EncodesDeepNestingOnASmallStack) {
  // Each level recursing would need far more than the 128 KiB stack of the
  // thread that encodes here.
  constexpr int kDepth = 20000;
  const Type* listType = Type::listOf(Type::any());
  Value v = integer(1);
  // Each round wraps the previous value in a list with one element, so the integer 1 ends up
  // inside 20000 lists.
  for (int i = 0; i < kDepth; ++i) v = Value::list(listType, {v});

  // Carries the input and the result across the single pointer that a thread function receives. It
  // lives on this stack, so the join must come before the test returns.
  struct Job {
    const Value* value;
    // Starts empty and is filled by the thread, which lets the test tell a thread that stored
    // nothing from one that stored an error.
    std::optional<support::Result<std::string>> result;
  } job{&v, std::nullopt};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size must be set before the thread is created, as it cannot be changed afterwards.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  // Only the encoding happens on the small stack. The nested value is built and
                  // destroyed on the test's own thread.
                  j->result.emplace(encodeJson(*j->value));
                  return nullptr;
                },
                &job),
            0);
  // After the join the result may be read without a lock, because the thread has ended.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  ASSERT_TRUE(job.result.has_value());
  ASSERT_TRUE(job.result->ok());
  // 20000 opening brackets, the digit and 20000 closing brackets: 40001 characters, so a lost or
  // doubled level would show.
  EXPECT_EQ(job.result->value(), std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
}

}  // namespace
}  // namespace tmpl
