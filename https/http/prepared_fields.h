// A fixed set of response fields made once and answered with many times,
// such as those of a file kept in memory. A response's header takes the set
// whole (Header::adopt) instead of field by field, and when every field can
// be sent exactly as it stands, the set also holds the forms the writers
// send, so that they send it without looking at each field again.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "https/http/header.h"

namespace https {

class PreparedFields {
 public:
  struct Field {
    std::string_view name;  // in canonical form
    std::string_view value;
  };

  PreparedFields() = default;
  // A name given twice keeps its last value, as Header::set would.
  explicit PreparedFields(std::span<const Field> fields);
  PreparedFields(std::initializer_list<Field> fields)
      : PreparedFields(std::span<const Field>(fields.begin(), fields.size())) {}
  PreparedFields(PreparedFields&&) = default;
  PreparedFields& operator=(PreparedFields&&) = default;

  // The fields sorted by name, as a header holds them.
  const FieldList& list() const { return list_; }

  // True when every name is a token in canonical form and every value is
  // free of control bytes and of blanks at either end: nothing of the set
  // would be changed or left out for being malformed, so the forms below
  // are what the writers would make of it field by field.
  bool sendsAsIs() const { return sendsAsIs_; }

  // Each field as an HTTP/1.x header line, "Name: value" and CR LF, in the
  // order of list(); empty unless sendsAsIs().
  std::string_view lines() const { return lines_; }

  // The name of list()'s field `i` in lower case, as HTTP/2 sends it; empty
  // unless sendsAsIs().
  std::string_view lowerName(size_t i) const { return sendsAsIs_ ? std::string_view(lowerNames_[i]) : ""; }

 private:
  FieldList list_;
  std::string lines_;
  std::vector<std::string> lowerNames_;
  bool sendsAsIs_ = false;
};

}  // namespace https
