// The text that an HTML escaping function works on, taken from its call
// arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "template/exec/value.h"

namespace tmpl {

// A single argument that is a string (after following references) gives its
// bytes and its content kind, without a copy. Any other arguments are each
// followed through references up to a value with an "Error" or "String"
// operation and printed and joined as the "print" built-in does; that text is
// plain. A string of a named type with such an operation prints through it.
// A missing value (no value, or a nil in an "any" slot) prints "<no value>".
//
// The text may point into the arguments, which must outlive this object.
class EscaperText {
 public:
  explicit EscaperText(std::span<const Value> args);
  EscaperText(const EscaperText&) = delete;
  EscaperText& operator=(const EscaperText&) = delete;

  std::string_view text() const { return text_; }
  ContentKind kind() const { return kind_; }

 private:
  std::string printed_;
  std::string_view text_;
  ContentKind kind_ = ContentKind::Plain;
};

}  // namespace tmpl
