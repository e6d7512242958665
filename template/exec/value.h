// The values templates compute with and the host data a C++ caller hands to
// an execution.
//
// A Value is a type plus a payload. Scalars (booleans, integers, floats,
// complex numbers) and short strings are held inline; longer strings and
// host data (lists, maps, records, references, functions, channels) are
// immutable and shared, so copying a Value never copies long text or
// elements. An empty Value is "no value"
// (a missing value, printed as "<no value>").
//
// Types describe values for messages ("int", "[]string", "map[string]int",
// "*Page") and carry what execution looks up on them: record fields, named
// operations (methods), and for strings of a named type the kind of safe
// content the host vouches for. Types are built once by the host (normally
// before the first execution) and live for the rest of the process; values
// refer to them by plain pointer.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tmpl {

class Function;
class Value;

// Kinds of safe content a string of a named type can carry.
enum class ContentKind { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL };

enum class Kind : std::uint8_t {
  Invalid,  // no value
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,
  List,  // a slice, or an array when the type has a length
  Map,
  Record,     // fields and operations
  Reference,  // points at one value, or is nil
  Function,
  Channel,
  Interface,  // a nil held in an interface-typed slot ("any", "error")
};

bool isSignedIntKind(Kind k);
bool isUnsignedIntKind(Kind k);
inline bool isIntegerKind(Kind k) { return isSignedIntKind(k) || isUnsignedIntKind(k); }
bool isFloatKind(Kind k);
bool isComplexKind(Kind k);

// A field of a record type. Exported when its name starts with an
// upper-case letter.
struct FieldDecl {
  std::string name;
  const class Type* type;
};
bool isExportedName(std::string_view name);

class Type {
 public:
  Kind kind() const { return kind_; }
  // The name used in messages and by %T.
  const std::string& name() const { return name_; }
  // For named string types: the safe content the text stands for.
  ContentKind contentKind() const { return contentKind_; }

  // Element type of lists, maps, references and channels.
  const Type* elem() const { return elem_; }
  // Key type of maps.
  const Type* key() const { return key_; }
  // Length of an array type; -1 for slices.
  std::int64_t arrayLength() const { return arrayLength_; }

  // Record fields in declaration order.
  const std::vector<FieldDecl>& fields() const { return fields_; }
  // Index of the field named `name`, or -1.
  int fieldIndex(std::string_view name) const;

  // Operations declared on this type. The callable of an operation receives
  // the receiver value as its first argument, then the declared parameters.
  const Function* method(std::string_view name) const;
  const std::vector<std::shared_ptr<const Function>>& methods() const { return methods_; }
  // Adds an operation; only while the host is building its types.
  Type& addMethod(std::shared_ptr<const Function> method);
  // Sets the fields of a record type; only while building (allows a record
  // whose fields refer to the record itself).
  Type& setFields(std::vector<FieldDecl> fields);

  // Function types: the signature.
  const std::vector<const Type*>& params() const { return params_; }
  const std::vector<const Type*>& results() const { return results_; }
  bool isVariadic() const { return variadic_; }  // last param is the list type of the tail

  // True when a nil can be put where this type is expected.
  bool canBeNil() const;
  // True for "any" (an interface type without operations).
  bool isAny() const;

  // Basic types: "bool", "int", "int8" ... "uint8" ... "float64",
  // "complex128", "string". Invalid gives nullptr.
  static const Type* basic(Kind kind);
  // Looked up once each: values ask for these on the hot path.
  static const Type* boolType() {
    static const Type* const t = basic(Kind::Bool);
    return t;
  }
  static const Type* intType() {
    static const Type* const t = basic(Kind::Int);
    return t;
  }
  static const Type* uint8Type() {
    static const Type* const t = basic(Kind::Uint8);
    return t;
  }
  static const Type* float64Type() {
    static const Type* const t = basic(Kind::Float64);
    return t;
  }
  static const Type* complex128Type() { return basic(Kind::Complex128); }
  static const Type* stringType() {
    static const Type* const t = basic(Kind::String);
    return t;
  }
  // "interface {}": any value.
  static const Type* any();
  // "error": the type of error results and error values.
  static const Type* error();

  // The named string type of a content kind: "tmpl.HTML", "tmpl.CSS", ...
  // (Plain gives "string").
  static const Type* content(ContentKind kind);

  // Unnamed composite types; the same shape gives the same Type.
  static const Type* listOf(const Type* elem);                        // "[]T"
  static const Type* arrayOf(const Type* elem, std::int64_t length);  // "[N]T"
  static const Type* mapOf(const Type* key, const Type* elem);        // "map[K]V"
  static const Type* referenceTo(const Type* elem);                   // "*T"
  static const Type* channelOf(const Type* elem);                     // "chan T"
  static const Type* functionType(std::vector<const Type*> params, bool variadic,
                                  std::vector<const Type*> results);  // "func(int, ...string) string"

  // New named types. `basicKind` is a scalar or string kind.
  static Type& named(std::string name, Kind basicKind, ContentKind content = ContentKind::Plain);
  static Type& record(std::string name, std::vector<FieldDecl> fields = {});
  // A named interface type with operations (held values are concrete; the
  // type serves as a slot type and for nil values of it).
  static Type& interface(std::string name);

  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

 private:
  Type() = default;
  friend struct TypeRegistry;

  Kind kind_ = Kind::Invalid;
  bool variadic_ = false;
  ContentKind contentKind_ = ContentKind::Plain;
  std::string name_;
  const Type* elem_ = nullptr;
  const Type* key_ = nullptr;
  std::int64_t arrayLength_ = -1;
  std::vector<FieldDecl> fields_;
  std::vector<std::shared_ptr<const Function>> methods_;
  std::vector<const Type*> params_;
  std::vector<const Type*> results_;
};

// True when a value of type `from` may be used where `to` is expected
// (identical types, or `to` is "any").
bool assignableTo(const Type* from, const Type* to);

// A channel: receives wait until a value is sent or the channel is closed.
// How they wait is the implementation's: BufferedChannel (channel.h) blocks
// the thread; a host on a task runtime would suspend the task instead.
class Channel {
 public:
  virtual ~Channel() = default;
  // The next value, or nothing once the channel is closed and drained.
  virtual std::optional<Value> receive() = 0;
  // Values buffered now.
  virtual std::size_t length() const = 0;
};

class MapData;

class Value {
 public:
  // No value.
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  // Values without shared data (scalars, short strings) copy as plain bytes.
  Value& operator=(const Value& other) {
    type_ = other.type_;
    scalar_ = other.scalar_;
    if (heap_ || other.heap_) heap_ = other.heap_;
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    type_ = other.type_;
    scalar_ = other.scalar_;
    if (heap_ || other.heap_) heap_ = std::move(other.heap_);
    return *this;
  }
  // Host data nested deeper than a few dozen levels is released level by
  // level from a work list, so that dropping it never overflows a stack.
  ~Value() {
    if (heap_) releaseShared();
  }

  static Value boolean(bool b, const Type* t = Type::boolType());
  // Signed integer of type `t` (int unless given).
  static Value integer(std::int64_t i, const Type* t = Type::intType());
  static Value unsignedInt(std::uint64_t u, const Type* t = Type::basic(Kind::Uint));
  static Value floating(double f, const Type* t = Type::float64Type());
  static Value complex(std::complex<double> c, const Type* t = Type::complex128Type());
  static Value string(std::string s, const Type* t = Type::stringType());
  // A string of the named content type for `kind`.
  static Value content(std::string s, ContentKind kind);

  // A list of `listType` ("[]T" or "[N]T"); each element keeps its own type.
  static Value list(const Type* listType, std::vector<Value> elements);
  // A map of `mapType`; entries keep insertion order, a repeated key
  // replaces the earlier entry.
  static Value map(const Type* mapType, std::vector<std::pair<Value, Value>> entries);
  // A record of `recordType`, one value per declared field (missing ones
  // are zero values, extra ones are dropped).
  static Value record(const Type* recordType, std::vector<Value> fields);
  // A reference of type "*T" to `target`.
  static Value reference(Value target);
  static Value reference(const Type* referenceType, Value target);
  static Value nilReference(const Type* referenceType);
  // A function value (its type is the function's signature type); a null
  // function gives no value.
  static Value function(std::shared_ptr<const Function> f);
  static Value nilFunction(const Type* functionType);
  static Value channel(const Type* channelType, std::shared_ptr<Channel> ch);
  static Value nilChannel(const Type* channelType);
  // A nil in a slot of interface type `t` ("any" unless given).
  static Value nilInterface(const Type* t = Type::any());
  // The zero value of a type: false, 0, "", nil list/map/reference/...,
  // a record of zero fields, no value for Invalid.
  static Value zero(const Type* t);

  bool isValid() const { return type_ != nullptr; }
  Kind kind() const { return type_ ? type_->kind() : Kind::Invalid; }
  const Type* type() const { return type_; }
  // The type's name for messages; "<nil>" for no value.
  std::string_view typeName() const;

  bool asBool() const { return scalar_.b; }
  std::int64_t asInt() const { return scalar_.i; }
  std::uint64_t asUint() const { return scalar_.u; }
  double asFloat() const { return scalar_.f; }
  std::complex<double> asComplex() const { return {scalar_.c[0], scalar_.c[1]}; }
  // The bytes of a string (empty for other kinds). The view is valid while
  // this value (or, for longer strings, any copy of it) lives.
  std::string_view asString() const {
    if (kind() != Kind::String) return {};
    if (!heap_) return {scalar_.str, static_cast<std::size_t>(scalar_.str[kInlineString])};
    return *static_cast<const std::string*>(heap_.get());
  }
  ContentKind contentKind() const { return type_ ? type_->contentKind() : ContentKind::Plain; }

  // True for a nil reference, function, channel, interface slot, list or map.
  bool isNil() const;

  // Lists (an empty span for a nil list).
  std::span<const Value> elements() const;
  // Maps (null for a nil map).
  const MapData* mapData() const;
  // Records: field values in declaration order.
  std::span<const Value> fields() const;
  // References: the target (the caller has checked !isNil()).
  const Value& target() const;
  // Functions: null when nil.
  const Function* function() const;
  // Channels: null when nil.
  Channel* channel() const;

  // Length of a string (bytes), list, map or channel.
  std::optional<std::int64_t> length() const;

  // Identity of shared host data, for equality of keys that are not
  // numbers or strings.
  const void* identity() const { return heap_.get(); }

 private:
  void releaseShared();

  const Type* type_ = nullptr;
  // Strings up to this many bytes live inside the value: copying them
  // touches no shared counter and needs no allocation.
  static constexpr std::size_t kInlineString = 15;
  union Scalar {
    char str[kInlineString + 1];  // bytes, then the length in the last byte
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    double c[2];
  } scalar_{};
  std::shared_ptr<const void> heap_;
};

// Map entries in insertion order, with lookup by key.
class MapData {
 public:
  explicit MapData(std::vector<std::pair<Value, Value>> entries);
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // The element stored under `key`, or null.
  const Value* find(const Value& key) const;
  // The element stored under the plain string key `key`, or null.
  const Value* findString(std::string_view key) const;

 private:
  // Lookups in larger maps go through a hash of the key.
  static constexpr std::size_t kIndexedSize = 8;
  std::size_t indexOf(const Value& key) const;  // entries_.size() when absent
  std::vector<std::pair<Value, Value>> entries_;
  std::unordered_multimap<std::size_t, std::size_t> index_;  // key hash -> entry
};

// Hash of a map key, consistent with sameKey.
std::size_t hashKey(const Value& key);

// Equality of map keys: numbers, booleans and strings by value (and kind
// class), everything else by identity.
bool sameKey(const Value& a, const Value& b);

// The truth rule of if, with, and, or, not: no value is false; booleans
// are themselves; numbers are true when not zero; strings, lists and maps
// when not empty; references, functions, channels and interface slots when
// not nil; records always. Nothing for a value without a truth rule.
std::optional<bool> truthOf(const Value& v);

// Follows references until a non-reference or a nil reference.
const Value& followReferences(const Value& v);

// The text of a value's error operation ("Error") or, failing that, its
// string-conversion operation ("String"): an operation without parameters
// returning a string, declared on the value's own type. Nothing when the
// value has neither.
std::optional<std::string> conversionText(const Value& v);

}  // namespace tmpl
