// The walk over a printf-style format string: literal text, directives with
// flags, argument indexes ("%[2]d"), width and precision (also taken from
// arguments with '*'), "%%", and the "%!" markers for directives that do not
// fit their arguments. What each argument prints is left to an argument list,
// so the same walk serves template values and plain C++ values.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The walk of one format for a known number of arguments, made once: when
// the format takes no width or precision from an argument ('*'), what the
// walk writes depends on the argument values only where it prints them, so
// the literal text, the markers and the print calls can be recorded and
// replayed for any arguments of that number.
class FormatPlan {
 public:
  // Null when the format reads a width or precision from an argument.
  static std::unique_ptr<const FormatPlan> make(std::string_view format, size_t argCount);

  // What appendFormatted(out, format, args) appends, for args.count() equal
  // to the count the plan was made for.
  void append(std::string& out, const FormatArgumentList& args) const;

 private:
  friend class RecordingArguments;
  struct Step {
    std::string text;  // written before the call
    bool typeAndValue = false;
    FormatFlags flags;
    size_t index = 0;
    char32_t verb = 0;
  };
  std::vector<Step> steps_;
  std::string tail_;
};

// The marker for a verb that does not fit: "%!" verb "(" type "=" ... ")";
// the caller prints the value between the two halves.
void appendBadVerbOpening(std::string& out, char32_t verb, std::string_view typeName);

}  // namespace tmpl
