// The value model: type names used in messages, the truth rule, zero
// values, and map keys.
#include "template/exec/value.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <string>
#include <vector>

#include "template/exec/functions.h"

namespace {

using tmpl::Kind;
using tmpl::Type;
using tmpl::Value;

TEST(TypeNames, AreTheNamesMessagesPrint) {
  const Type* s = Type::stringType();
  const Type* i = Type::intType();
  Type& rec = Type::record("Page", {{"Title", s}});
  struct Row {
    const Type* type;
    const char* name;
  };
  // Some names depend on more than the kind. A variadic function prints its last list parameter as
  // "...string", a single result stands without parentheses while two are put in them, and plain
  // content carries the name of the ordinary string type.
  const Row rows[] = {
      {Type::basic(Kind::Bool), "bool"},
      {i, "int"},
      {Type::basic(Kind::Int8), "int8"},
      {Type::uint8Type(), "uint8"},
      {Type::basic(Kind::Uintptr), "uintptr"},
      {Type::float64Type(), "float64"},
      {Type::basic(Kind::Complex64), "complex64"},
      {s, "string"},
      {Type::any(), "interface {}"},
      {Type::error(), "error"},
      {Type::listOf(s), "[]string"},
      {Type::arrayOf(i, 3), "[3]int"},
      {Type::mapOf(s, i), "map[string]int"},
      {Type::mapOf(s, Type::listOf(Type::any())), "map[string][]interface {}"},
      {Type::referenceTo(&rec), "*Page"},
      {Type::referenceTo(Type::referenceTo(i)), "**int"},
      {Type::channelOf(i), "chan int"},
      {Type::functionType({i, Type::listOf(s)}, true, {s, Type::error()}),
       "func(int, ...string) (string, error)"},
      {Type::functionType({}, false, {}), "func()"},
      {Type::functionType({s}, false, {s}), "func(string) string"},
      {Type::content(tmpl::ContentKind::HTML), "tmpl.HTML"},
      {Type::content(tmpl::ContentKind::JSStr), "tmpl.JSStr"},
      {Type::content(tmpl::ContentKind::Plain), "string"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.type->name(), row.name);
  // The same shape is the same type.
  EXPECT_EQ(Type::listOf(s), Type::listOf(s));
  // These compare pointers: asking twice for one shape must give the same Type object, so that
  // types can be compared by address.
  EXPECT_EQ(Type::mapOf(s, i), Type::mapOf(s, i));
  // Length 0 does not turn an array type into a list type.
  EXPECT_NE(Type::listOf(s), Type::arrayOf(s, 0));
  // A default Value holds no type to ask, so the name is a fixed text.
  EXPECT_EQ(Value().typeName(), "<nil>");
}

TEST(Truth, FollowsTheRule) {
  const Type* ref = Type::referenceTo(Type::intType());
  Type& rec = Type::record("Empty");
  struct Row {
    Value v;
    bool truth;
  };
  // Numbers are false when they equal zero, which includes -0.0, and a complex number is true if
  // one part is not zero. A list goes by its length, so one holding a single 0 is true. A
  // reference goes by being nil or not, so one to 0 is true, and a record is true even without
  // fields.
  const Row rows[] = {
      {Value(), false},
      {Value::boolean(true), true},
      {Value::boolean(false), false},
      {Value::integer(0), false},
      {Value::integer(-1), true},
      {Value::unsignedInt(0), false},
      {Value::floating(0.0), false},
      {Value::floating(-0.0), false},
      {Value::floating(0.5), true},
      {Value::complex({0, 0}), false},
      {Value::complex({0, 1}), true},
      {Value::string(""), false},
      {Value::string("x"), true},
      {Value::list(Type::listOf(Type::intType()), {}), false},
      {Value::list(Type::listOf(Type::intType()), {Value::integer(0)}), true},
      {Value::zero(Type::mapOf(Type::stringType(), Type::intType())), false},
      {Value::nilReference(ref), false},
      {Value::reference(Value::integer(0)), true},
      {Value::nilInterface(), false},
      {Value::record(&rec, {}), true},
  };
  // The index is printed with a failure to tell which row it was.
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    auto t = tmpl::truthOf(rows[n].v);
    // An empty result must stop the test here, since the next line dereferences it.
    ASSERT_TRUE(t.has_value()) << n;
    EXPECT_EQ(*t, rows[n].truth) << n;
  }
}

TEST(Zero, ValuesOfEachKind) {
  Type& rec = Type::record("Point", {{"X", Type::intType()}, {"Tags", Type::listOf(Type::stringType())}});
  // A zero record has its declared fields filled in, each with the zero of its own type: 0 for X
  // and a nil list for Tags.
  Value p = Value::zero(&rec);
  ASSERT_EQ(p.fields().size(), 2u);
  EXPECT_EQ(p.fields()[0].asInt(), 0);
  EXPECT_TRUE(p.fields()[1].isNil());
  // An array's length is part of its type, so its zero value already holds three elements and is
  // not nil, whereas the zero list below is nil.
  EXPECT_EQ(Value::zero(Type::arrayOf(Type::intType(), 3)).elements().size(), 3u);
  EXPECT_FALSE(Value::zero(Type::arrayOf(Type::intType(), 3)).isNil());
  EXPECT_TRUE(Value::zero(Type::listOf(Type::intType())).isNil());
  EXPECT_EQ(Value::zero(Type::stringType()).asString(), "");
  EXPECT_EQ(Value::zero(Type::any()).kind(), Kind::Interface);
  // With no type there is nothing to make a zero of, and the result is the invalid Value.
  EXPECT_FALSE(Value::zero(nullptr).isValid());
}

TEST(MapKeys, LookupMatchesKeyEquality) {
  // Small maps search linearly, larger ones through the hash index: both
  // must agree.
  for (int size : {3, 40}) {
    std::vector<std::pair<Value, Value>> entries;
    // The regular keys are 0.5, 1.5 and so on up to size - 0.5, so none of them collides with the
    // zero keys added below.
    for (int n = 0; n < size; ++n) entries.emplace_back(Value::floating(n + 0.5), Value::integer(n));
    entries.emplace_back(Value::floating(0.0), Value::string("zero"));
    entries.emplace_back(Value::floating(std::nan("")), Value::string("nan"));
    // -0.0 == 0.0, so this entry lands on the key added two lines above and the later value wins.
    entries.emplace_back(Value::floating(-0.0), Value::string("negative zero replaces zero"));
    Value m = Value::map(Type::mapOf(Type::float64Type(), Type::any()), std::move(entries));
    const tmpl::MapData& data = *m.mapData();
    // Three entries follow the regular ones, but the two zeros share a key: for size 3 that makes
    // 3 + 3 - 1 = 5. The NaN entry is counted although no lookup can find it.
    EXPECT_EQ(data.size(), static_cast<std::size_t>(size + 2)) << size;
    ASSERT_NE(data.find(Value::floating(0.0)), nullptr);
    EXPECT_EQ(data.find(Value::floating(0.0))->asString(), "negative zero replaces zero");
    EXPECT_EQ(data.find(Value::floating(std::nan(""))), nullptr) << "NaN equals no key";
    ASSERT_NE(data.find(Value::floating(size - 0.5)), nullptr);
    // The last regular key belongs to n = size - 1; with 40 entries, 39.5 maps to 39.
    EXPECT_EQ(data.find(Value::floating(size - 0.5))->asInt(), size - 1);
    // A key of another type is another key.
    EXPECT_EQ(data.find(Value::floating(1.5, Type::basic(Kind::Float32))), nullptr);
  }
  // The same two sizes again, now with string keys in a map whose key type is the interface type,
  // so that findString is tried on keys that could be of differing types.
  for (int size : {3, 40}) {
    std::vector<std::pair<Value, Value>> entries;
    for (int n = 0; n < size; ++n)
      entries.emplace_back(Value::string("k" + std::to_string(n)), Value::integer(n));
    Value m = Value::map(Type::mapOf(Type::any(), Type::intType()), std::move(entries));
    const tmpl::MapData& data = *m.mapData();
    ASSERT_NE(data.findString("k2"), nullptr);
    EXPECT_EQ(data.findString("k2")->asInt(), 2);
    // Keys run from "k0" to "k" followed by size - 1, so this is the first name that is absent.
    EXPECT_EQ(data.findString("k" + std::to_string(size)), nullptr);
    // A named string type is not the plain string key.
    EXPECT_EQ(data.find(Value::content("k2", tmpl::ContentKind::HTML)), nullptr);
  }
}

TEST(Operations, ErrorBeforeStringAndThroughReferences) {
  Type& both = Type::named("Both", Kind::Int);
  both.addMethod(tmpl::makeFunction("String", {}, Type::stringType(), [](std::span<const Value>) {
    return support::Result<Value>(Value::string("as string"));
  }));
  // Error is added after String and must still win, so the choice cannot come from taking the
  // method that was added first.
  both.addMethod(tmpl::makeFunction("Error", {}, Type::stringType(), [](std::span<const Value>) {
    return support::Result<Value>(Value::string("as error"));
  }));
  Type& labelled = Type::named("Labelled", Kind::Int);
  // The receiver arrives as the first argument, so the text proves that the right value was
  // passed: 4 gives "L4".
  labelled.addMethod(tmpl::makeFunction("String", {}, Type::stringType(), [](std::span<const Value> a) {
    return support::Result<Value>(Value::string("L" + std::to_string(a[0].asInt())));
  }));
  EXPECT_EQ(tmpl::conversionText(Value::integer(1, &both)), "as error");
  EXPECT_EQ(tmpl::conversionText(Value::integer(4, &labelled)), "L4");
  // The method belongs to Labelled, not to the reference type, so the reference has to be followed
  // to find it.
  EXPECT_EQ(tmpl::conversionText(Value::reference(Value::integer(5, &labelled))), "L5");
  // A plain int has no methods, and the empty result differs from an empty string.
  EXPECT_EQ(tmpl::conversionText(Value::integer(4)), std::nullopt);
  EXPECT_EQ(tmpl::conversionText(Value()), std::nullopt);
  // Having an Error method is what makes a type assignable to the error type; String alone, as
  // Labelled has, is not enough. The interface type takes either.
  EXPECT_TRUE(tmpl::assignableTo(&both, Type::error()));
  EXPECT_FALSE(tmpl::assignableTo(&labelled, Type::error()));
  EXPECT_TRUE(tmpl::assignableTo(&labelled, Type::any()));
}

// The second case needs UTF-8 decoding, as its upper-case letter takes two bytes. An underscore is
// no upper-case letter, and the empty name must be handled without reading a first character.
TEST(Names, ExportedStartsWithAnUpperCaseLetter) {
  EXPECT_TRUE(tmpl::isExportedName("Name"));
  EXPECT_TRUE(tmpl::isExportedName("\xc3\x89t\xc3\xa9"));  // É
  EXPECT_FALSE(tmpl::isExportedName("name"));
  EXPECT_FALSE(tmpl::isExportedName("_Name"));
  EXPECT_FALSE(tmpl::isExportedName(""));
}

// Host data nested far deeper than any stack could release level by level
// is dropped on a 64 KiB thread without overflowing it.
TEST(Values, DeeplyNestedHostDataIsReleasedOnASmallStack) {
  const Type* listType = Type::listOf(Type::any());
  const Type* refType = Type::referenceTo(Type::any());
  // A pthread start routine takes a single pointer, so this carries the types in and the outcome
  // out.
  struct Job {
    const Type* listType;
    const Type* refType;
    bool done = false;
  } job{listType, refType};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // std::thread offers no way to choose the stack size, hence the pthread calls.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  Value v = Value::integer(1);
                  // With 100000 levels on 65536 bytes of stack there is less than one byte per
                  // level, so a release that recursed even once per level would overflow. Lists
                  // and references alternate so that both kinds take part in the chain.
                  for (int i = 0; i < 100000; ++i) {
                    v = (i % 2 == 0) ? Value::list(j->listType, {v}) : Value::reference(j->refType, v);
                  }
                  // Dropping the outermost value releases the chain here, on the small stack.
                  // `done` is set afterwards and so shows that the release came to its end.
                  v = Value();
                  j->done = true;
                  return nullptr;
                },
                &job),
            0);
  // `job` lives on this stack, so the thread must be over before the test reads `done` or returns.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.done);
}

}  // namespace
