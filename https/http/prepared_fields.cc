/*
 * Stores the given fields in a list and, when each one passes the sending checks, renders the
 * header lines and lower-case names once.
 */
#include "https/http/prepared_fields.h"

#include "https/http/field_syntax.h"
#include "support/ascii.h"

namespace https {
namespace {

bool sendableAsIs(std::string_view name, std::string_view value) {
  return isTokenText(name) && CanonicalFieldName(name).view() == name && validFieldValue(value) &&
         support::trim(value, support::kBlanks).size() == value.size();
}

}  // namespace

PreparedFields::PreparedFields(std::span<const Field> fields) {
  sendsAsIs_ = true;
  for (const Field& f : fields) {
    list_.set(f.name, f.value);
    if (!sendableAsIs(f.name, f.value)) sendsAsIs_ = false;
  }
  if (!sendsAsIs_) return;
  // Walks list_ rather than `fields`, so that lowerNames_ has the list's indexes after sorting and
  // replaced duplicates.
  for (const auto& [name, values] : list_) {
    lowerNames_.push_back(support::lowerAscii(name));
    for (const std::string& value : values) {
      lines_ += name;
      lines_ += ": ";
      lines_ += value;
      lines_ += "\r\n";
    }
  }
}

}  // namespace https
