/*
 * Encodes template values as JSON, and checks JSON text that a value supplies about itself.
 * encodeJson hands its output string to an Encoder, which writes scalars at once and keeps open
 * arrays and objects as frames on its own stack. A value's own JSON operation is tried before its
 * kind is looked at, and the text it returns passes through appendCompactJson. String values and
 * object keys are written by appendJsonString. The first error ends the walk, and encodeJson then
 * drops the partial text.
 */
#include "template/html/json_encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/quote.h"
#include "template/exec/functions.h"

namespace tmpl {
namespace {

using support::Error;
using support::Result;
using support::Status;

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

Error unsupportedType(const Value& v) {
  return Error("json: unsupported type: " + std::string(v.typeName()));
}

// JSON numbers: shortest round-trip digits, plain decimal form
// unless the magnitude is below 1e-6 or at least 1e21.
template <class F>
Status appendFloat(std::string& out, F f) {
  if (std::isnan(f)) return Error("json: unsupported value: NaN");
  if (std::isinf(f)) return Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const F magnitude = std::fabs(f);
  // Zero is below 1e-6 too, so it is excluded here to come out as "0" and not in exponent form.
  const bool exponent = magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21));
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;  // the buffer is large enough for every float in either form
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (exponent) {
    // "1e-07" is written "1e-7", as JSON writers usually do.
    std::size_t e = text.find('e');
    // Keeps the digits, the 'e' and the sign that to_chars always writes. For "1e-07" that is
    // "1e-", and the remaining "07" is cut to "7"; for "1e+21" nothing is cut.
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(text);
  }
  return {};
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks that `in` is exactly one JSON value and appends it without
// insignificant white space, with <, >, &, U+2028 and U+2029 inside strings
// escaped as in appendJsonString. Works without recursion. Returns the
// description of the first fault.
std::optional<std::string> appendCompactJson(std::string& out, std::string_view in) {
  // What the grammar allows at the next token. For {"a":[1]} the states run Value, KeyOrClose,
  // Colon, ValueOrClose by way of Value, and then CommaOrClose until both containers are closed.
  // The OrClose forms of Value and Key occur only just after an opening bracket, where an empty
  // container may end.
  enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
  std::vector<char> open;  // '[' or '{' per unclosed container
  Expect expect = Expect::Value;
  std::size_t i = 0;
  // Builds the message for a fault at byte offset `at`, counted from 0. An offset at or past the
  // end means that the input stopped too early.
  auto fault = [&](std::size_t at) -> std::optional<std::string> {
    if (at >= in.size()) return std::string("unexpected end of JSON input");
    return "invalid character " + support::quoteRune(static_cast<unsigned char>(in[at])) + " at offset " +
           std::to_string(at);
  };
  // Copies one string literal and leaves `i` after its closing quote. On failure `i` stays at the
  // byte or backslash that could not be accepted, or at the end of the input when the quote is
  // missing, and the caller reports that position.
  auto readString = [&]() -> bool {
    // in[i] is the opening quote.
    out += '"';
    ++i;
    while (i < in.size()) {
      const char c = in[i];
      if (c == '"') {
        out += '"';
        ++i;
        return true;
      }
      // JSON does not allow raw control characters in strings; they have to be written as escapes.
      // The cast keeps bytes from 0x80 up from counting as negative and being refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i + 1 >= in.size()) return false;
        const char e = in[i + 1];
        if (e == 'u') {
          // The whole escape takes six characters, so i + 6 may equal the size but not exceed it.
          if (i + 6 > in.size()) return false;
          for (std::size_t k = i + 2; k < i + 6; ++k) {
            if (!isHexDigit(in[k])) return false;
          }
          out.append(in.substr(i, 6));
          i += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        // Copies the escape as a pair. Taking both characters at once also keeps an escaped quote
        // from ending the string.
        out += c;
        out += e;
        i += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        appendUnicodeEscape(out, static_cast<unsigned char>(c));
        ++i;
        continue;
      }
      if (in.substr(i).starts_with("\u2028") || in.substr(i).starts_with("\u2029")) {
        // Both characters take three bytes in UTF-8 and differ only in the last, A8 for U+2028 and
        // A9 for U+2029.
        appendUnicodeEscape(out, in[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        i += 3;
        continue;
      }
      out += c;
      ++i;
    }
    return false;
  };
  // Follows the JSON number grammar and copies the digits as written, without converting them, so
  // no precision is lost. It stops at the first character that cannot continue the number.
  auto readNumber = [&]() -> bool {
    const std::size_t start = i;
    if (in[i] == '-') ++i;
    if (i >= in.size() || !isDigit(in[i])) return false;
    // A leading zero stands alone. In "01" the number ends after "0", and the main loop then
    // reports the '1' at offset 1.
    if (in[i] == '0') {
      ++i;
    } else {
      while (i < in.size() && isDigit(in[i])) ++i;
    }
    if (i < in.size() && in[i] == '.') {
      ++i;
      if (i >= in.size() || !isDigit(in[i])) return false;
      while (i < in.size() && isDigit(in[i])) ++i;
    }
    if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
      ++i;
      if (i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
      if (i >= in.size() || !isDigit(in[i])) return false;
      while (i < in.size() && isDigit(in[i])) ++i;
    }
    out.append(in.substr(start, i - start));
    return true;
  };

  while (true) {
    while (i < in.size() && isJsonSpace(in[i])) ++i;
    // Must come before the end-of-input check below: with no container open, reaching the end is
    // success. It also guarantees that `open` is not empty in the CommaOrClose case, which calls
    // back(). Input such as "1 2" fails here at offset 2.
    if (expect == Expect::CommaOrClose && open.empty()) {
      if (i != in.size()) return fault(i);
      return std::nullopt;
    }
    if (i >= in.size()) return fault(i);
    const char c = in[i];
    switch (expect) {
      case Expect::ValueOrClose:
        if (c == ']') {
          out += ']';
          ++i;
          open.pop_back();
          expect = Expect::CommaOrClose;
          continue;
        }
        [[fallthrough]];
      case Expect::Value:
        if (c == '{' || c == '[') {
          out += c;
          ++i;
          open.push_back(c);
          expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
          continue;
        }
        if (c == '"') {
          if (!readString()) return fault(i);
        } else if (c == '-' || isDigit(c)) {
          if (!readNumber()) return fault(i);
        } else {
          bool matched = false;
          // Only the prefix is compared, so "nullx" passes here and fails on the next turn at the
          // 'x'.
          for (std::string_view literal : {"true", "false", "null"}) {
            if (in.substr(i).starts_with(literal)) {
              out.append(literal);
              i += literal.size();
              matched = true;
              break;
            }
          }
          if (!matched) return fault(i);
        }
        expect = Expect::CommaOrClose;
        continue;
      case Expect::KeyOrClose:
        if (c == '}') {
          out += '}';
          ++i;
          open.pop_back();
          expect = Expect::CommaOrClose;
          continue;
        }
        [[fallthrough]];
      case Expect::Key:
        if (c != '"' || !readString()) return fault(i);
        expect = Expect::Colon;
        continue;
      case Expect::Colon:
        if (c != ':') return fault(i);
        out += ':';
        ++i;
        expect = Expect::Value;
        continue;
      case Expect::CommaOrClose:
        if (c == ',') {
          out += ',';
          ++i;
          // Expects a value or key without the option to close, which rejects a trailing comma as
          // in [1,].
          expect = open.back() == '[' ? Expect::Value : Expect::Key;
          continue;
        }
        // The bracket must match the innermost open container, so [1} is a fault. The state stays
        // CommaOrClose, since the closed container is itself a finished value in its parent.
        if ((c == ']' && open.back() == '[') || (c == '}' && open.back() == '{')) {
          out += c;
          ++i;
          open.pop_back();
          continue;
        }
        return fault(i);
    }
  }
}

// The JSON encoding operation of `v`'s own type, when it has the right shape.
const Function* jsonOperation(const Value& v) {
  if (!v.isValid()) return nullptr;
  const Function* f = v.type()->method(kJsonEncodingOperation);
  // An operation with parameters, or whose first result is not of string kind, is ignored, and the
  // value is then encoded by its kind.
  if (!f || !f->params().empty() || f->results().empty() || f->results()[0]->kind() != Kind::String)
    return nullptr;
  return f;
}

// Walks a value depth first with a stack of frames. Frames refer to the elements of the value
// instead of copying them, so the value passed to encode() must outlive the call. After an error
// the output string holds incomplete JSON.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  Status encode(const Value& root) {
    if (Status s = begin(root); !s.ok()) return s;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const std::size_t count = top.isArray ? top.elements.size() : top.members.size();
      // An empty container gets here on its first turn and is closed at once, giving [] or {}.
      if (top.next == count) {
        out_ += top.isArray ? ']' : '}';
        stack_.pop_back();
        continue;
      }
      if (top.next > 0) out_ += ',';
      // Points into the encoded value, not into the frame, so it stays valid when the stack grows.
      const Value* element;
      if (top.isArray) {
        element = &top.elements[top.next];
      } else {
        appendJsonString(out_, top.members[top.next].first);
        out_ += ':';
        element = top.members[top.next].second;
      }
      ++top.next;
      // `top` may dangle once begin() pushes a frame.
      if (Status s = begin(*element); !s.ok()) return s;
    }
    return {};
  }

 private:
  // One open array or object. `isArray` selects which of the two sequences is used, and `next` is
  // the index of the next element to write; a comma goes before every element but the first.
  // Member names are owned strings because map keys may be numbers turned into text.
  struct Frame {
    bool isArray = true;
    std::span<const Value> elements;                            // arrays
    std::vector<std::pair<std::string, const Value*>> members;  // objects, in output order
    std::size_t next = 0;
  };

  // Writes a scalar, or opens a container and pushes its frame.
  Status begin(const Value& start) {
    const Value* p = &start;
    while (true) {
      if (!p->isValid()) {
        out_ += "null";
        return {};
      }
      // Looked up at each step along a chain of references, before the nil check, so an operation
      // found on a reference type takes precedence over the target's own encoding, even when the
      // reference is nil.
      if (const Function* op = jsonOperation(*p)) return callOperation(*op, *p);
      if (p->kind() != Kind::Reference) break;
      if (p->isNil()) {
        out_ += "null";
        return {};
      }
      p = &p->target();
    }
    const Value& v = *p;
    switch (v.kind()) {
      case Kind::Invalid:
      case Kind::Interface: out_ += "null"; return {};
      case Kind::Bool: out_ += v.asBool() ? "true" : "false"; return {};
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: out_ += std::to_string(v.asInt()); return {};
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
      case Kind::Uintptr: out_ += std::to_string(v.asUint()); return {};
      // The narrowing selects the float form of appendFloat, whose shortest digits are those of a
      // float: 0.1f gives 0.1, where the same number as a double would give 0.10000000149011612.
      case Kind::Float32: return appendFloat(out_, static_cast<float>(v.asFloat()));
      case Kind::Float64: return appendFloat(out_, v.asFloat());
      case Kind::String: appendJsonString(out_, v.asString()); return {};
      case Kind::List:
        // Only a list without a fixed length becomes null; an array with a length of 0 or more is
        // opened as an array.
        if (v.isNil() && v.type()->arrayLength() < 0) {
          out_ += "null";
          return {};
        }
        out_ += '[';
        stack_.push_back(Frame{true, v.elements(), {}, 0});
        return {};
      case Kind::Map: return beginMap(v);
      case Kind::Record: return beginRecord(v);
      case Kind::Complex64:
      case Kind::Complex128:
      case Kind::Function:
      case Kind::Channel:
      case Kind::Reference: return unsupportedType(v);
    }
    return unsupportedType(v);
  }

  Status beginMap(const Value& v) {
    const Type* keyType = v.type()->key();
    const bool textKeys = keyType && keyType->kind() == Kind::String;
    const bool integerKeys = keyType && isIntegerKind(keyType->kind());
    // Checked before the map data, so a nil map with unsupported keys is an error and not null.
    if (!textKeys && !integerKeys) return unsupportedType(v);
    const MapData* data = v.mapData();
    if (!data) {
      out_ += "null";
      return {};
    }
    Frame frame{false, {}, {}, 0};
    frame.members.reserve(data->size());
    for (const auto& [key, element] : data->entries()) {
      std::string keyText;
      if (key.kind() == Kind::String) {
        keyText = key.asString();
      } else if (isSignedIntKind(key.kind())) {
        keyText = std::to_string(key.asInt());
      } else if (isUnsignedIntKind(key.kind())) {
        keyText = std::to_string(key.asUint());
      } else {
        return unsupportedType(v);
      }
      frame.members.emplace_back(std::move(keyText), &element);
    }
    // Orders by key text and not by number, so the integer keys 2 and 10 are written as "10", "2".
    // The fixed order also makes the output independent of the order of the entries.
    std::sort(frame.members.begin(), frame.members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    stack_.push_back(std::move(frame));
    return {};
  }

  Status beginRecord(const Value& v) {
    Frame frame{false, {}, {}, 0};
    const std::vector<FieldDecl>& decls = v.type()->fields();
    std::span<const Value> values = v.fields();
    for (std::size_t i = 0; i < decls.size() && i < values.size(); ++i) {
      // Names and values are matched by index. Fields that are not exported are left out without
      // an error.
      if (isExportedName(decls[i].name)) frame.members.emplace_back(decls[i].name, &values[i]);
    }
    out_ += '{';
    stack_.push_back(std::move(frame));
    return {};
  }

  // Calls the operation with the receiver as its only argument. A failed call, a result that is
  // not a string and text that is not one JSON value all become errors that start with the same
  // prefix naming the operation and the type.
  Status callOperation(const Function& op, const Value& receiver) {
    const std::string prefix = "json: error calling " + std::string(kJsonEncodingOperation) + " for type " +
                               std::string(receiver.typeName()) + ": ";
    Value args[1] = {receiver};
    Result<Value> result = op.invoke(args);
    if (!result.ok()) return result.error().wrapped(prefix);
    if (result.value().kind() != Kind::String) return Error(prefix + "result is not a string");
    if (auto fault = appendCompactJson(out_, result.value().asString())) return Error(prefix + *fault);
    return {};
  }

  std::string& out_;
  std::vector<Frame> stack_;
};

}  // namespace

// Copies unchanged stretches in one piece: `written` is the start of the text not yet copied, and
// it moves past each character that is replaced by an escape.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool plain = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (!plain) {
        out.append(s.substr(written, i - written));
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default: appendUnicodeEscape(out, c); break;
        }
        written = i + 1;
      }
      ++i;
      continue;
    }
    int size = 0;
    const char32_t r = support::decodeRune(s.substr(i), size);
    // An undecodable byte is reported as U+FFFD with size 1. A real U+FFFD in the text takes three
    // bytes and is copied as it is.
    if ((r == 0xFFFD && size == 1) || r == 0x2028 || r == 0x2029) {
      out.append(s.substr(written, i - written));
      appendUnicodeEscape(out, r);
      written = i + static_cast<std::size_t>(size);
    }
    i += static_cast<std::size_t>(size);
  }
  // Copies what follows the last escape, which is the whole text when nothing was escaped.
  out.append(s.substr(written));
  out += '"';
}

support::Result<std::string> encodeJson(const Value& v) {
  std::string out;
  Encoder encoder(out);
  if (Status s = encoder.encode(v); !s.ok()) return s.error();
  return out;
}

}  // namespace tmpl
