// The walk over a printf-style format string: literal text, directives with
// flags, argument indexes ("%[2]d"), width and precision (also taken from
// arguments with '*'), "%%", and the "%!" markers for directives that do not
// fit their arguments. What each argument prints is left to an argument list,
// so the same walk serves template values and plain C++ values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "template/exec/format_primitives.h"

namespace tmpl {

class FormatArgumentList {
 public:
  virtual ~FormatArgumentList() = default;
  virtual size_t count() const = 0;
  // Appends argument `index` under `verb`; when the verb does not fit the
  // argument this writes the "%!verb(type=value)" marker instead.
  virtual void print(std::string& out, const FormatFlags& flags, size_t index, char32_t verb) const = 0;
  // Appends "type=value" (the value as %v), or "<nil>" for a nil argument.
  virtual void printTypeAndValue(std::string& out, size_t index) const = 0;
  // The argument as a width or precision: an integer that fits an int.
  virtual bool asInt(size_t index, int& value) const = 0;
};

// Appends `format` with its directives applied to `args`. Problems are
// written into the text: "%!d(MISSING)", "%!(EXTRA string=x)", "%!(NOVERB)",
// "%!(BADWIDTH)", "%!(BADPREC)", "%!d(BADINDEX)".
void appendFormatted(std::string& out, std::string_view format, const FormatArgumentList& args);

// The marker for a verb that does not fit: "%!" verb "(" type "=" ... ")";
// the caller prints the value between the two halves.
void appendBadVerbOpening(std::string& out, char32_t verb, std::string_view typeName);

}  // namespace tmpl
