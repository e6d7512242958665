// Result and error types shared by every library of the project.
//
// An operation returns either its value or one Error. Error texts are data that
// tests compare byte for byte; wrapping adds a fixed prefix and keeps the inner
// text unchanged. Beside its text an Error carries a code, the kind of failure,
// so that callers decide by code (never by comparing texts) and a protocol can
// map failures to its own error codes.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace support {

// The kinds of failure that callers tell apart.
enum class ErrorCode {
  kOther,       // no kind of its own: the text is all there is
  kOs,          // an operating-system call failed (the text ends in its errno description)
  kEndOfInput,  // the input ended where more was needed ("EOF", "unexpected EOF")
  kClosed,      // the stream or body was closed on this side before or during the call
  kMalformed,   // the input does not follow its syntax
  kOutOfRange,  // well-formed, but it selects nothing of what exists
  kCancelled,   // the work was called off: its request was cancelled
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::kOther)
      : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }

  // Returns "<prefix><this error's text>" with this error's code.
  Error wrapped(std::string_view prefix) const {
    std::string t(prefix);
    t += text_;
    return Error(std::move(t), code_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::kOther;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace support
