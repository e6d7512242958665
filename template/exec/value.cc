/*
 * Implements the types and values that templates work on. Types come from one process-wide
 * registry that never frees them, and unnamed types are made once per shape, so types are compared
 * by pointer. A Value pairs a type pointer with an inline scalar or short string, or with a
 * shared, untyped heap payload; the kind of the type decides how that payload is cast back, so
 * each factory must store what the matching accessor expects. Map lookup, truth and text
 * conversion all build on those accessors.
 */
#include "template/exec/value.h"

#include <array>

#include <utf8proc.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "support/quote.h"
#include "template/exec/functions.h"

namespace tmpl {

namespace {

// Releasing a list, map, record or reference releases the values inside it,
// one nested call per level. Past this many levels the payload is put on a
// per-thread work list instead, which the outermost release empties.
constexpr int kInlineReleaseDepth = 64;
// Number of releaseShared calls now nested on this thread.
thread_local int releaseDepth = 0;

std::vector<std::shared_ptr<const void>>& deferredReleases() {
  thread_local std::vector<std::shared_ptr<const void>> pending;
  return pending;
}

}  // namespace

// Frees the payload in place up to 64 levels deep and defers what lies deeper. In a chain of 200
// nested references, the first 64 levels are released inline and the 65th is queued; the outermost
// call then takes it from the queue and frees 64 more levels per round, so stack use stays
// bounded.
void Value::releaseShared() {
  if (releaseDepth >= kInlineReleaseDepth) {
    deferredReleases().push_back(std::move(heap_));
    return;
  }
  ++releaseDepth;
  heap_.reset();
  if (releaseDepth == 1) {
    auto& pending = deferredReleases();
    while (!pending.empty()) {
      // Taken off the list before it is released, because the release may push further payloads
      // onto the same vector.
      std::shared_ptr<const void> next = std::move(pending.back());
      pending.pop_back();
      next.reset();
    }
  }
  // Lowered only after the queue is empty: releases made while draining must count as nested, or
  // they would start draining themselves.
  --releaseDepth;
}

// The range tests here rely on the order of the enumerators in Kind.
bool isSignedIntKind(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
bool isUnsignedIntKind(Kind k) { return k >= Kind::Uint && k <= Kind::Uintptr; }
bool isFloatKind(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }
bool isComplexKind(Kind k) { return k == Kind::Complex64 || k == Kind::Complex128; }

// True only when the first character is an uppercase letter (category Lu): "Éa" qualifies, while
// "_x" and the empty name do not.
bool isExportedName(std::string_view name) {
  int size = 0;
  char32_t r = support::decodeRune(name, size);
  if (size == 0) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LU;
}

// Owns every type of the process. Types are created while hosts build their
// data (and by execution for function signatures), and are never freed, so
// values can refer to them by plain pointer.
struct TypeRegistry {
  // Guards storage and unnamed, not the contents of a type once it has been handed out.
  std::mutex mutex;
  // Each type is allocated on its own, so its address holds while the container grows.
  std::deque<std::unique_ptr<Type>> storage;
  std::map<std::string, const Type*> unnamed;  // composite types by shape key

  static TypeRegistry& instance() {
    static TypeRegistry* registry = new TypeRegistry;  // outlives every static value
    return *registry;
  }

  // The caller must hold the mutex.
  Type& create() { return *storage.emplace_back(new Type); }

  // The unnamed type for `shapeKey`, made by `fill` the first time.
  template <class Fill>
  const Type* unnamedType(const std::string& shapeKey, Fill fill) {
    // Held while fill runs, and not recursive: fill must not ask the registry for another type, or
    // it would deadlock. The callers therefore work out element types and keys beforehand.
    std::lock_guard lock(mutex);
    auto it = unnamed.find(shapeKey);
    if (it != unnamed.end()) return it->second;
    Type& t = create();
    fill(t);
    unnamed.emplace(shapeKey, &t);
    return &t;
  }

  static void setKind(Type& t, Kind k) { t.kind_ = k; }
  static void setName(Type& t, std::string n) { t.name_ = std::move(n); }
  static void setContent(Type& t, ContentKind c) { t.contentKind_ = c; }
  static void setElem(Type& t, const Type* e) { t.elem_ = e; }
  static void setKey(Type& t, const Type* k) { t.key_ = k; }
  static void setLength(Type& t, std::int64_t n) { t.arrayLength_ = n; }
  static void setSignature(Type& t, std::vector<const Type*> p, bool v, std::vector<const Type*> r) {
    t.params_ = std::move(p);
    t.variadic_ = v;
    t.results_ = std::move(r);
  }
};

namespace {

// Keys use the address rather than the name, since two named types may share a name. Types are
// never freed, so an address cannot come to mean another type. The comma keeps adjacent pointers
// apart.
std::string pointerKey(const void* p) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%p,", p);
  return buf;
}

const char* basicName(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::String: return "string";
    default: return nullptr;
  }
}

}  // namespace

const Type* Type::basic(Kind kind) {
  using Table = std::array<const Type*, static_cast<int>(Kind::String) + 1>;
  // Built at the first call; every later call only reads it (values ask for
  // the string type on the hot path of execution).
  static const Table table = [] {
    Table made{};
    auto& reg = TypeRegistry::instance();
    // The types are made through create directly, because named would try to lock the same mutex
    // again.
    std::lock_guard lock(reg.mutex);
    for (int k = static_cast<int>(Kind::Bool); k <= static_cast<int>(Kind::String); ++k) {
      Type& t = reg.create();
      TypeRegistry::setKind(t, static_cast<Kind>(k));
      TypeRegistry::setName(t, basicName(static_cast<Kind>(k)));
      made[k] = &t;
    }
    return made;
  }();
  int k = static_cast<int>(kind);
  // The table ends at String, so a later kind would index past it; kinds without a basic type give
  // null.
  if (k < static_cast<int>(Kind::Bool) || k > static_cast<int>(Kind::String)) return nullptr;
  return table[k];
}

const Type* Type::any() {
  static const Type* t = [] {
    return TypeRegistry::instance().unnamedType("any", [](Type& t) {
      TypeRegistry::setKind(t, Kind::Interface);
      TypeRegistry::setName(t, "interface {}");
    });
  }();
  return t;
}

// This interface declares no methods, so isAny and assignableTo recognise it by its pointer.
const Type* Type::error() {
  static const Type* t = [] {
    return TypeRegistry::instance().unnamedType("error", [](Type& t) {
      TypeRegistry::setKind(t, Kind::Interface);
      TypeRegistry::setName(t, "error");
    });
  }();
  return t;
}

// Returns the plain string type for index 0 and otherwise a distinct named type of kind String,
// which tests for the plain string type do not match. The names must stand in the order of the
// ContentKind values, as these index the table.
const Type* Type::content(ContentKind kind) {
  static const Type* table[7] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    static const char* names[7] = {nullptr,   "tmpl.CSS",   "tmpl.HTML", "tmpl.HTMLAttr",
                                   "tmpl.JS", "tmpl.JSStr", "tmpl.URL"};
    table[0] = Type::stringType();
    for (int i = 1; i < 7; ++i) {
      table[i] = &Type::named(names[i], Kind::String, static_cast<ContentKind>(i));
    }
  });
  return table[static_cast<int>(kind)];
}

const Type* Type::listOf(const Type* elem) {
  return TypeRegistry::instance().unnamedType("[]" + pointerKey(elem), [&](Type& t) {
    TypeRegistry::setKind(t, Kind::List);
    TypeRegistry::setName(t, "[]" + elem->name());
    TypeRegistry::setElem(t, elem);
  });
}

// Arrays share Kind::List with lists and are told apart by a length of zero or more. The length is
// part of the key, so arrays of 3 and 4 ints are different types, named "[3]int" and "[4]int".
const Type* Type::arrayOf(const Type* elem, std::int64_t length) {
  std::string len = std::to_string(length);
  return TypeRegistry::instance().unnamedType("[" + len + "]" + pointerKey(elem), [&](Type& t) {
    TypeRegistry::setKind(t, Kind::List);
    TypeRegistry::setName(t, "[" + len + "]" + elem->name());
    TypeRegistry::setElem(t, elem);
    TypeRegistry::setLength(t, length);
  });
}

const Type* Type::mapOf(const Type* key, const Type* elem) {
  return TypeRegistry::instance().unnamedType("map" + pointerKey(key) + pointerKey(elem), [&](Type& t) {
    TypeRegistry::setKind(t, Kind::Map);
    TypeRegistry::setName(t, "map[" + key->name() + "]" + elem->name());
    TypeRegistry::setKey(t, key);
    TypeRegistry::setElem(t, elem);
  });
}

const Type* Type::referenceTo(const Type* elem) {
  return TypeRegistry::instance().unnamedType("*" + pointerKey(elem), [&](Type& t) {
    TypeRegistry::setKind(t, Kind::Reference);
    TypeRegistry::setName(t, "*" + elem->name());
    TypeRegistry::setElem(t, elem);
  });
}

const Type* Type::channelOf(const Type* elem) {
  return TypeRegistry::instance().unnamedType("chan" + pointerKey(elem), [&](Type& t) {
    TypeRegistry::setKind(t, Kind::Channel);
    TypeRegistry::setName(t, "chan " + elem->name());
    TypeRegistry::setElem(t, elem);
  });
}

// Two signatures share a type when parameters, results and the variadic flag all agree. The flag
// needs its own key prefix because a variadic parameter is stored as a list: otherwise a function
// taking a list of int and one taking any number of ints would get the same key. The latter is
// named "func(...int)".
const Type* Type::functionType(std::vector<const Type*> params, bool variadic,
                               std::vector<const Type*> results) {
  std::string key = variadic ? "func..." : "func";
  for (const Type* p : params) key += pointerKey(p);
  key += "->";
  for (const Type* r : results) key += pointerKey(r);
  return TypeRegistry::instance().unnamedType(key, [&](Type& t) {
    std::string name = "func(";
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i) name += ", ";
      if (variadic && i + 1 == params.size() && params[i]->elem()) {
        name += "..." + params[i]->elem()->name();
      } else {
        name += params[i]->name();
      }
    }
    name += ")";
    if (results.size() == 1) {
      name += " " + results[0]->name();
    } else if (results.size() > 1) {
      name += " (";
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (i) name += ", ";
        name += results[i]->name();
      }
      name += ")";
    }
    // The vectors are moved only now, after the name has been built from them.
    TypeRegistry::setKind(t, Kind::Function);
    TypeRegistry::setName(t, std::move(name));
    TypeRegistry::setSignature(t, std::move(params), variadic, std::move(results));
  });
}

// Every call makes a new type, even for a name already used, so the caller must keep the reference
// to use the type again. A content kind is kept only for strings.
Type& Type::named(std::string name, Kind basicKind, ContentKind content) {
  auto& reg = TypeRegistry::instance();
  std::lock_guard lock(reg.mutex);
  Type& t = reg.create();
  t.kind_ = basicKind;
  t.name_ = std::move(name);
  t.contentKind_ = basicKind == Kind::String ? content : ContentKind::Plain;
  return t;
}

Type& Type::record(std::string name, std::vector<FieldDecl> fields) {
  auto& reg = TypeRegistry::instance();
  std::lock_guard lock(reg.mutex);
  Type& t = reg.create();
  t.kind_ = Kind::Record;
  t.name_ = std::move(name);
  t.fields_ = std::move(fields);
  return t;
}

// Until addMethod gives it a method, the new interface counts as any under isAny and accepts every
// valid value's type.
Type& Type::interface(std::string name) {
  auto& reg = TypeRegistry::instance();
  std::lock_guard lock(reg.mutex);
  Type& t = reg.create();
  t.kind_ = Kind::Interface;
  t.name_ = std::move(name);
  return t;
}

int Type::fieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

const Function* Type::method(std::string_view name) const {
  for (const auto& m : methods_) {
    if (m->name() == name) return m.get();
  }
  return nullptr;
}

// A method of the same name is replaced, so names stay unique and method() has one answer.
// Replacing drops the type's share of the old function, so pointers that method() returned earlier
// may no longer be valid.
Type& Type::addMethod(std::shared_ptr<const Function> method) {
  for (auto& m : methods_) {
    if (m->name() == method->name()) {
      m = std::move(method);
      return *this;
    }
  }
  methods_.push_back(std::move(method));
  return *this;
}

// Lets a record refer to itself: create the type, build a reference type to it, then set the
// fields. Record values made earlier keep the fields they were built with.
Type& Type::setFields(std::vector<FieldDecl> fields) {
  fields_ = std::move(fields);
  return *this;
}

bool Type::canBeNil() const {
  switch (kind_) {
    case Kind::List: return arrayLength_ < 0;
    case Kind::Map:
    case Kind::Reference:
    case Kind::Function:
    case Kind::Channel:
    case Kind::Interface: return true;
    default: return false;
  }
}

bool Type::isAny() const { return kind_ == Kind::Interface && methods_.empty() && this != error(); }

// Types must be identical unless the target is an interface: int does not go into int64, nor a
// named string into string. Interfaces are matched by method names alone, without comparing
// signatures. A null type is assignable only to null.
bool assignableTo(const Type* from, const Type* to) {
  if (from == to) return true;
  if (!from || !to) return false;
  if (to->kind() == Kind::Interface) {
    if (to->isAny()) return true;
    if (to == Type::error()) return from->method("Error") != nullptr;
    for (const auto& m : to->methods()) {
      if (!from->method(m->name())) return false;
    }
    return true;
  }
  return false;
}

// ---- Value ----

Value Value::boolean(bool b, const Type* t) {
  Value v;
  v.type_ = t;
  v.scalar_.b = b;
  return v;
}

Value Value::integer(std::int64_t i, const Type* t) {
  Value v;
  v.type_ = t;
  v.scalar_.i = i;
  return v;
}

Value Value::unsignedInt(std::uint64_t u, const Type* t) {
  Value v;
  v.type_ = t;
  v.scalar_.u = u;
  return v;
}

Value Value::floating(double f, const Type* t) {
  Value v;
  v.type_ = t;
  // Rounded to single precision at once, so that comparing, hashing and printing agree on the
  // value: 0.1 is kept as 0.10000000149011612.
  v.scalar_.f = t && t->kind() == Kind::Float32 ? static_cast<double>(static_cast<float>(f)) : f;
  return v;
}

Value Value::complex(std::complex<double> c, const Type* t) {
  Value v;
  v.type_ = t;
  if (t && t->kind() == Kind::Complex64) {
    c = {static_cast<float>(c.real()), static_cast<float>(c.imag())};
  }
  v.scalar_.c[0] = c.real();
  v.scalar_.c[1] = c.imag();
  return v;
}

Value Value::string(std::string s, const Type* t) {
  Value v;
  v.type_ = t;
  // Short strings are stored inside the value, with their length in the byte after the text area;
  // a string of exactly kInlineString bytes still fits. Longer ones go to the heap.
  if (s.size() <= kInlineString) {
    s.copy(v.scalar_.str, s.size());
    v.scalar_.str[kInlineString] = static_cast<char>(s.size());
  } else {
    v.heap_ = std::make_shared<const std::string>(std::move(s));
  }
  return v;
}

Value Value::content(std::string s, ContentKind kind) { return string(std::move(s), Type::content(kind)); }

// An empty vector still makes a payload, so the result is an empty list that is not nil, unlike
// zero() of a list type without fixed length.
Value Value::list(const Type* listType, std::vector<Value> elements) {
  Value v;
  v.type_ = listType;
  v.heap_ = std::make_shared<const std::vector<Value>>(std::move(elements));
  return v;
}

Value Value::map(const Type* mapType, std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.type_ = mapType;
  v.heap_ = std::make_shared<const MapData>(std::move(entries));
  return v;
}

// Brings the values to the declared number, so that an index from Type::fieldIndex is valid in
// fields(). With three fields declared and one given, the second and third become zero values;
// surplus values are dropped.
Value Value::record(const Type* recordType, std::vector<Value> fields) {
  const auto& declared = recordType->fields();
  if (fields.size() > declared.size()) fields.resize(declared.size());
  for (std::size_t i = fields.size(); i < declared.size(); ++i) fields.push_back(zero(declared[i].type));
  Value v;
  v.type_ = recordType;
  v.heap_ = std::make_shared<const std::vector<Value>>(std::move(fields));
  return v;
}

Value Value::reference(Value target) {
  // The type is read before target is moved from. A target without a type gives a reference to the
  // any type.
  const Type* t = Type::referenceTo(target.type() ? target.type() : Type::any());
  return reference(t, std::move(target));
}

Value Value::reference(const Type* referenceType, Value target) {
  Value v;
  v.type_ = referenceType;
  v.heap_ = std::make_shared<const Value>(std::move(target));
  return v;
}

Value Value::nilReference(const Type* referenceType) {
  Value v;
  v.type_ = referenceType;
  return v;
}

Value Value::function(std::shared_ptr<const Function> f) {
  // Without a function there is no signature to take a type from, so the result is an invalid
  // value; nilFunction makes a typed nil.
  if (!f) return Value();
  Value v;
  // Must come before the move below, which empties f.
  v.type_ = f->type();
  v.heap_ = std::move(f);
  return v;
}

Value Value::nilFunction(const Type* functionType) {
  Value v;
  v.type_ = functionType;
  return v;
}

Value Value::channel(const Type* channelType, std::shared_ptr<Channel> ch) {
  Value v;
  v.type_ = channelType;
  v.heap_ = std::move(ch);
  return v;
}

Value Value::nilChannel(const Type* channelType) {
  Value v;
  v.type_ = channelType;
  return v;
}

Value Value::nilInterface(const Type* t) {
  Value v;
  v.type_ = t;
  return v;
}

// Records and fixed arrays can't be nil, so they get a payload filled with zero values,
// recursively. Lists without fixed length, maps and references get none and are nil, which also
// ends the recursion for a record that refers to itself.
Value Value::zero(const Type* t) {
  if (!t) return Value();
  Value v;
  v.type_ = t;
  if (t->kind() == Kind::Record) {
    std::vector<Value> fields;
    fields.reserve(t->fields().size());
    for (const auto& f : t->fields()) fields.push_back(zero(f.type));
    v.heap_ = std::make_shared<const std::vector<Value>>(std::move(fields));
  } else if (t->kind() == Kind::List && t->arrayLength() >= 0) {
    std::vector<Value> elems(static_cast<std::size_t>(t->arrayLength()), zero(t->elem()));
    v.heap_ = std::make_shared<const std::vector<Value>>(std::move(elems));
  }
  return v;
}

std::string_view Value::typeName() const {
  if (!type_) return "<nil>";
  return type_->name();
}

// Nil means a type that allows it and no payload. An empty map or list made by its factory has a
// payload and is not nil.
bool Value::isNil() const {
  switch (kind()) {
    case Kind::Reference:
    case Kind::Function:
    case Kind::Channel:
    case Kind::Map:
    case Kind::Interface: return heap_ == nullptr;
    case Kind::List: return heap_ == nullptr && type_->arrayLength() < 0;
    default: return false;
  }
}

// Valid for lists and records, whose payloads are both a vector of values. The span points into
// the payload and must not outlive the last value sharing it.
std::span<const Value> Value::elements() const {
  if (!heap_) return {};
  return *static_cast<const std::vector<Value>*>(heap_.get());
}

const MapData* Value::mapData() const { return static_cast<const MapData*>(heap_.get()); }

std::span<const Value> Value::fields() const { return elements(); }

// The reference must not be nil, since the payload is dereferenced unchecked; callers test isNil
// first.
const Value& Value::target() const { return *static_cast<const Value*>(heap_.get()); }

const Function* Value::function() const { return static_cast<const Function*>(heap_.get()); }

// heap_ holds every payload as const, but the factory takes a pointer to a mutable Channel, so the
// const can be cast away.
Channel* Value::channel() const { return const_cast<Channel*>(static_cast<const Channel*>(heap_.get())); }

// Strings count bytes, not characters: "é" has length 2. Nil lists, maps and channels have length
// 0, and kinds without a length give no value.
std::optional<std::int64_t> Value::length() const {
  switch (kind()) {
    case Kind::String: return static_cast<std::int64_t>(asString().size());
    case Kind::List: return static_cast<std::int64_t>(elements().size());
    case Kind::Map: return heap_ ? static_cast<std::int64_t>(mapData()->size()) : 0;
    case Kind::Channel: return heap_ ? static_cast<std::int64_t>(channel()->length()) : 0;
    default: return std::nullopt;
  }
}

// ---- maps ----

bool sameKey(const Value& a, const Value& b) {
  // Keys of different types never match, so int 1 and int64 1 are separate entries.
  if (a.type() != b.type()) return false;
  Kind k = a.kind();
  if (k == Kind::Invalid) return true;
  if (k == Kind::Bool) return a.asBool() == b.asBool();
  if (isSignedIntKind(k)) return a.asInt() == b.asInt();
  if (isUnsignedIntKind(k)) return a.asUint() == b.asUint();
  // A NaN equals nothing, itself included, so it can be stored as a key but not found again.
  if (isFloatKind(k)) return a.asFloat() == b.asFloat();
  if (isComplexKind(k)) return a.asComplex() == b.asComplex();
  if (k == Kind::String) return a.asString() == b.asString();
  return a.identity() == b.identity();
}

// Must give equal hashes wherever sameKey is true. That is why the type takes part, and why both
// zeros hash alike.
std::size_t hashKey(const Value& key) {
  std::size_t h = std::hash<const void*>()(key.type());
  Kind k = key.kind();
  std::size_t payload;
  if (k == Kind::Bool) {
    payload = key.asBool();
  } else if (isSignedIntKind(k) || isUnsignedIntKind(k)) {
    payload = std::hash<std::uint64_t>()(key.asUint());
  } else if (isFloatKind(k)) {
    payload = key.asFloat() == 0 ? 0 : std::hash<double>()(key.asFloat());  // -0 == 0
  } else if (isComplexKind(k)) {
    auto c = key.asComplex();
    payload = (c.real() == 0 ? 0 : std::hash<double>()(c.real())) * 31 +
              (c.imag() == 0 ? 0 : std::hash<double>()(c.imag()));
  } else if (k == Kind::String) {
    payload = std::hash<std::string_view>()(key.asString());
  } else {
    payload = std::hash<const void*>()(key.identity());
  }
  // findString repeats this formula; the two must change together.
  return h ^ (payload + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Keeps the order of first appearance: the keys a, b, a give the entries a, b, with a holding the
// last value. The index is built only when more than kIndexedSize entries are passed in.
MapData::MapData(std::vector<std::pair<Value, Value>> entries) {
  entries_.reserve(entries.size());
  bool indexed = entries.size() > kIndexedSize;
  for (auto& e : entries) {
    std::size_t at = indexOf(e.first);
    if (at < entries_.size()) {
      entries_[at].second = std::move(e.second);  // a repeated key replaces the earlier entry
      continue;
    }
    // Done before the push, while e.first is still intact and the size is the position the entry
    // is about to take.
    if (indexed) index_.emplace(hashKey(e.first), entries_.size());
    entries_.push_back(std::move(e));
  }
}

// Returns the number of entries when the key is absent. An empty index means a scan, which also
// serves the first entry of an indexed map while it is being built.
std::size_t MapData::indexOf(const Value& key) const {
  if (!index_.empty()) {
    auto [first, last] = index_.equal_range(hashKey(key));
    for (auto it = first; it != last; ++it) {
      // Different keys can have the same hash, so a hit in the index is only a candidate.
      if (sameKey(entries_[it->second].first, key)) return it->second;
    }
    return entries_.size();
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (sameKey(entries_[i].first, key)) return i;
  }
  return entries_.size();
}

const Value* MapData::find(const Value& key) const {
  std::size_t at = indexOf(key);
  return at < entries_.size() ? &entries_[at].second : nullptr;
}

// Finds a plain string key without building a Value for it. Keys of a named string type don't
// match, as with find.
const Value* MapData::findString(std::string_view key) const {
  const Type* stringType = Type::stringType();
  if (!index_.empty()) {
    // Same hash as hashKey of a plain string key.
    std::size_t h = std::hash<const void*>()(stringType);
    std::size_t payload = std::hash<std::string_view>()(key);
    h = h ^ (payload + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    auto [first, last] = index_.equal_range(h);
    for (auto it = first; it != last; ++it) {
      const Value& k = entries_[it->second].first;
      if (k.type() == stringType && k.asString() == key) return &entries_[it->second].second;
    }
    return nullptr;
  }
  for (const auto& e : entries_) {
    if (e.first.type() == stringType && e.first.asString() == key) return &e.second;
  }
  return nullptr;
}

// Empty strings, lists and maps, zero numbers and nil are false; a record is true whatever its
// fields hold. Kinds not handled give no value, which runIfOrWith reports as an error.
std::optional<bool> truthOf(const Value& v) {
  Kind k = v.kind();
  switch (k) {
    case Kind::Invalid: return false;
    case Kind::Bool: return v.asBool();
    case Kind::String:
    case Kind::List:
    case Kind::Map: return *v.length() > 0;
    case Kind::Reference:
    case Kind::Function:
    case Kind::Channel:
    case Kind::Interface: return !v.isNil();
    case Kind::Record: return true;
    default: break;
  }
  if (isSignedIntKind(k)) return v.asInt() != 0;
  if (isUnsignedIntKind(k)) return v.asUint() != 0;
  if (isFloatKind(k)) return v.asFloat() != 0;
  if (isComplexKind(k)) return v.asComplex() != std::complex<double>(0, 0);
  return std::nullopt;
}

// A nil reference ends the walk and is itself returned. The result may lie inside the payload of
// v, so it must not outlive it.
const Value& followReferences(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::Reference && !p->isNil()) p = &p->target();
  return *p;
}

namespace {

// Calls `name` on `receiver` when its type declares it without parameters
// and with a string result.
std::optional<std::string> callTextOperation(const Value& receiver, const Type* onType,
                                             std::string_view name) {
  const Function* f = onType->method(name);
  if (!f || !f->params().empty() || f->results().size() != 1 || f->results()[0]->kind() != Kind::String) {
    return std::nullopt;
  }
  // The receiver is passed as the first argument although params() does not list it.
  Value args[1] = {receiver};
  auto r = f->invoke(args);
  // A failed call counts as having no text, so conversionText goes on to its next candidate.
  if (!r.ok() || r.value().kind() != Kind::String) return std::nullopt;
  return std::string(r.value().asString());
}

}  // namespace

// "Error" is tried before "String", and for each name the value itself before what it refers to.
// Only one level of reference is followed.
std::optional<std::string> conversionText(const Value& v) {
  if (!v.isValid()) return std::nullopt;
  for (std::string_view name : {"Error", "String"}) {
    if (auto text = callTextOperation(v, v.type(), name)) return text;
    // Operations of the referenced type are operations of the reference too.
    if (v.kind() == Kind::Reference && !v.isNil() && v.target().isValid()) {
      if (auto text = callTextOperation(v.target(), v.target().type(), name)) return text;
    }
  }
  return std::nullopt;
}

}  // namespace tmpl
