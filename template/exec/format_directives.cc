/*
 * Applies a printf-style format by walking it once, left to right, and handing each argument to a
 * FormatArgumentList, so the parsing knows nothing about value types. Problems with a directive
 * become text in the output and do not stop the walk. The same walk also builds plans: run against
 * a recording argument list that prints nothing, it leaves the literal text and markers in a
 * scratch string and the print calls as steps. Replaying a plan repeats those steps in order and
 * then adds the closing text, without parsing the format again.
 */
#include "template/exec/format_directives.h"

#include "support/quote.h"

namespace tmpl {
namespace {

// Reads a decimal number at format[i..end). A number above the width and
// precision limit is refused, and the whole rest of the format is consumed
// (a runaway number cannot be a sensible directive).
bool parseNumber(std::string_view format, size_t& i, size_t end, int& number) {
  number = 0;
  bool found = false;
  if (i >= end) return false;
  // The limit is tested before each further digit is added, so a long run of digits cannot make
  // the number grow without bound. On success i stops at the first character that is not a digit.
  for (; i < end && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (number > kMaxWidthOrPrecision) {
      number = 0;
      i = end;
      return false;
    }
    number = number * 10 + (format[i] - '0');
    found = true;
  }
  return found;
}

// State of one pass over one format. It appends to the caller's string and holds references to
// that string and to the arguments, so both must outlive it. The argument position is carried from
// one directive to the next.
class DirectiveWalk {
 public:
  DirectiveWalk(std::string& out, std::string_view format, const FormatArgumentList& args)
      : out_(out), format_(format), args_(args), argCount_(args.count()) {}

  void run() {
    size_t end = format_.size();
    size_t i = 0;
    while (i < end) {
      // Reset for each directive, so a bad index spoils only the directive that contains it.
      goodArgNum_ = true;
      size_t literalStart = i;
      while (i < end && format_[i] != '%') ++i;
      if (i > literalStart) out_.append(format_.substr(literalStart, i - literalStart));
      if (i >= end) break;
      ++i;  // the '%'
      if (!directive(i)) break;
    }
    // Arguments left over are listed only if no explicit index was tried, since after a jump the
    // position no longer tells which arguments were used. For "%d" with 1 and 2 the result is
    // "1%!(EXTRA int=2)".
    if (!reordered_ && argNum_ < argCount_) {
      out_ += "%!(EXTRA ";
      for (size_t k = argNum_; k < argCount_; ++k) {
        if (k > argNum_) out_ += ", ";
        args_.printTypeAndValue(out_, k);
      }
      out_ += ')';
    }
  }

 private:
  // Handles one directive starting after its '%'; false when the format
  // ended inside it.
  bool directive(size_t& i) {
    size_t end = format_.size();
    FormatFlags f;
    for (; i < end; ++i) {
      char c = format_[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // zero padding only on the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }

    // An index may stand before the width, before the precision or just before the verb. With
    // "%[2]*[1]d" and the arguments 12 and 5, this call moves to the second argument, '*' takes 5
    // as the width, and the later call moves back to print 12 five columns wide.
    bool afterIndex = argumentIndex(i);

    if (i < end && format_[i] == '*') {
      ++i;
      f.widthPresent = intFromArgument(f.width);
      if (!f.widthPresent) out_ += "%!(BADWIDTH)";
      if (f.width < 0) {  // a negative width means padding on the right
        f.width = -f.width;
        f.minus = true;
        f.zero = false;
      }
      // The '*' has used up the index, so another one may follow before the verb.
      afterIndex = false;
    } else {
      f.widthPresent = parseNumber(format_, i, end, f.width);
      if (afterIndex && f.widthPresent) goodArgNum_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format_[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
      afterIndex = argumentIndex(i);
      if (i < end && format_[i] == '*') {
        ++i;
        f.precisionPresent = intFromArgument(f.precision);
        // A negative precision has no meaning, unlike a negative width, so it is dropped and
        // reported as bad.
        if (f.precision < 0) {
          f.precision = 0;
          f.precisionPresent = false;
        }
        if (!f.precisionPresent) out_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        f.precisionPresent = parseNumber(format_, i, end, f.precision);
        if (!f.precisionPresent) {  // "%.d" means precision 0
          f.precision = 0;
          f.precisionPresent = true;
        }
      }
    }

    // An index read just before this point already belongs to the verb, so a second one is not
    // looked for; in "%[1][2]d" the second '[' is taken as the verb.
    if (!afterIndex) afterIndex = argumentIndex(i);

    if (i >= end) {
      out_ += "%!(NOVERB)";
      return false;
    }
    int size = 1;
    // A verb can be any character, so a multi-byte one is decoded whole; otherwise its remaining
    // bytes would be copied as literal text after the marker.
    char32_t verb = static_cast<unsigned char>(format_[i]);
    if (verb >= 0x80) verb = support::decodeRune(format_.substr(i), size);
    i += static_cast<size_t>(size);

    if (verb == '%') {  // takes no argument and ignores width and precision
      out_ += '%';
    } else if (!goodArgNum_) {
      // Neither this marker nor the missing one takes an argument, so the position stays put for
      // the next directive.
      appendMarker(verb, "(BADINDEX)");
    } else if (argNum_ >= argCount_) {
      appendMarker(verb, "(MISSING)");
    } else {
      // For 'v' the '#' and '+' flags select another style of output and not a number format. They
      // are moved to their own fields so that the number and string printers do not also act on
      // them.
      if (verb == 'v') {
        f.sharpV = f.sharp;
        f.sharp = false;
        f.plusV = f.plus;
        f.plus = false;
      }
      args_.print(out_, f, argNum_, verb);
      ++argNum_;
    }
    return true;
  }

  void appendMarker(char32_t verb, std::string_view what) {
    out_ += "%!";
    support::appendRune(out_, verb);
    out_ += what;
  }

  // An explicit argument index "[n]" (1-based) at format[i]; moves the
  // argument position there. Returns whether an index was read.
  bool argumentIndex(size_t& i) {
    if (i >= format_.size() || format_[i] != '[') return false;
    reordered_ = true;
    std::string_view rest = format_.substr(i);
    // The shortest index, "[1]", has three characters. With less left, only the '[' is skipped, so
    // "%[d" still finds its verb and gives "%!d(BADINDEX)".
    if (rest.size() < 3) {
      i += 1;
      goodArgNum_ = false;
      return false;
    }
    for (size_t close = 1; close < rest.size(); ++close) {
      if (rest[close] != ']') continue;
      size_t pos = 1;
      int number = 0;
      bool ok = parseNumber(rest, pos, close, number) && pos == close;
      i += close + 1;
      // A well-formed number outside 1 to the argument count leaves the position unchanged but
      // still returns true, because an index was read. With two arguments, "%[9]d" therefore gives
      // "%!d(BADINDEX)".
      if (ok && number >= 1 && static_cast<size_t>(number) <= argCount_) {
        argNum_ = static_cast<size_t>(number - 1);
        return true;
      }
      goodArgNum_ = false;
      return ok;
    }
    // Without a closing bracket only the '[' is skipped and the rest is read as an ordinary
    // directive, which ends in a bad index marker.
    i += 1;
    goodArgNum_ = false;
    return false;
  }

  // Takes the next argument as a width or precision.
  bool intFromArgument(int& value) {
    value = 0;
    if (argNum_ >= argCount_) return false;
    bool ok = args_.asInt(argNum_, value);
    // The argument counts as used even when it is no valid width, so the verb takes the one after
    // it.
    ++argNum_;
    if (!ok || value > kMaxWidthOrPrecision || value < -kMaxWidthOrPrecision) {
      value = 0;
      return false;
    }
    return true;
  }

  std::string& out_;
  std::string_view format_;
  const FormatArgumentList& args_;
  size_t argCount_;
  // Zero-based position of the next argument; it can equal the argument count, which means none
  // are left.
  size_t argNum_ = 0;
  bool goodArgNum_ = true;
  // Set at the first '[' in a directive, even a malformed one, and never cleared during the walk.
  bool reordered_ = false;
};

}  // namespace

void appendFormatted(std::string& out, std::string_view format, const FormatArgumentList& args) {
  DirectiveWalk(out, format, args).run();
}

// Arguments that print nothing and record each call, with the text the walk
// wrote since the call before.
class RecordingArguments : public FormatArgumentList {
 public:
  RecordingArguments(FormatPlan& plan, const std::string& out, size_t count)
      : plan_(plan), out_(out), count_(count) {}
  size_t count() const override { return count_; }
  void print(std::string&, const FormatFlags& flags, size_t index, char32_t verb) const override {
    record(false, flags, index, verb);
  }
  void printTypeAndValue(std::string&, size_t index) const override { record(true, FormatFlags{}, index, 0); }
  // A width taken from a value changes how the walk goes on, so it cannot be recorded; asking for
  // one marks the plan as unusable.
  bool asInt(size_t, int&) const override {
    usedValues_ = true;
    return false;
  }
  bool usedValues() const { return usedValues_; }
  // Must be called after the walk, to keep the text that follows the last recorded call.
  void finish() { plan_.tail_ = out_.substr(written_); }

 private:
  void record(bool typeAndValue, const FormatFlags& flags, size_t index, char32_t verb) const {
    FormatPlan::Step step;
    // Since recorded calls append nothing, the new part of the string is just literal text and
    // markers. For "a%db" with two arguments the steps carry "a" and "b%!(EXTRA ", and the tail is
    // ")".
    step.text = out_.substr(written_);
    step.typeAndValue = typeAndValue;
    step.flags = flags;
    step.index = index;
    step.verb = verb;
    plan_.steps_.push_back(std::move(step));
    written_ = out_.size();
  }

  FormatPlan& plan_;
  const std::string& out_;
  size_t count_;
  // How much of the scratch string earlier steps already hold; mutable because the printing
  // interface is const.
  mutable size_t written_ = 0;
  mutable bool usedValues_ = false;
};

std::unique_ptr<const FormatPlan> FormatPlan::make(std::string_view format, size_t argCount) {
  // A '*' anywhere refuses the plan, even one in literal text; that costs only the shortcut, as
  // the format can still be walked directly.
  if (format.find('*') != std::string_view::npos) return nullptr;
  auto plan = std::unique_ptr<FormatPlan>(new FormatPlan());
  std::string out;
  RecordingArguments recorder(*plan, out, argCount);
  appendFormatted(out, format, recorder);
  if (recorder.usedValues()) return nullptr;
  recorder.finish();
  return plan;
}

void FormatPlan::append(std::string& out, const FormatArgumentList& args) const {
  // Step indexes are used unchecked, so the list must have as many arguments as the plan was made
  // for.
  for (const Step& step : steps_) {
    out += step.text;
    if (step.typeAndValue) {
      args.printTypeAndValue(out, step.index);
    } else {
      args.print(out, step.flags, step.index, step.verb);
    }
  }
  out += tail_;
}

// For verb 'd' and type "string" this writes "%!d(string=", leaving the value and the closing
// bracket to the caller.
void appendBadVerbOpening(std::string& out, char32_t verb, std::string_view typeName) {
  out += "%!";
  support::appendRune(out, verb);
  out += '(';
  out += typeName;
  out += '=';
}

}  // namespace tmpl
