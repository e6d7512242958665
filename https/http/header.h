// Header fields of a request or response: a map from canonical field name to
// its values, kept sorted by name in byte order (the order responses use).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace https {

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // All of these canonicalise `name` first (see field_syntax.h).
  const std::string* get(std::string_view name) const;  // first value, or null
  std::string_view value(std::string_view name) const;  // first value, or ""
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);

  // Access by a name already in canonical form (no conversion).
  Map& fields() { return fields_; }
  const Map& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  Map fields_;
};

}  // namespace https
