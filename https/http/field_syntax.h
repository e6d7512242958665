// The syntax of header fields, shared by the HTTP/1.x head parser, the
// HTTP/2 header block and the response writers: tokens and the search for
// one in a field value, the canonical form of field names, and the values a
// request field may hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace https {

// Bytes of a token: letters, digits and "!#$%&'*+-.^_`|~".
struct TokenBytes {
  bool table[256] = {};
  constexpr TokenBytes() {
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  }
};
inline constexpr TokenBytes kTokenBytes;

inline bool isTokenByte(char c) { return kTokenBytes.table[static_cast<unsigned char>(c)]; }

// True when `name` is a non-empty token (a field name that may be sent).
inline bool isTokenText(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// True when `token` occurs in `value`, compared without regard to case, and
// is delimited on both sides by the start or end, a space, a tab or a comma.
bool hasToken(std::string_view value, std::string_view token);
bool anyHasToken(const std::vector<std::string>* values, std::string_view token);

// The canonical form of a field name: the first letter and every letter
// after a "-" upper case, the other letters lower case ("content-type"
// becomes "Content-Type"). A name holding a byte that is not a token byte is
// kept as it is. Common names come from a table (common_field_names.h);
// other short names are converted on the stack, without allocation.
class CanonicalFieldName {
 public:
  explicit CanonicalFieldName(std::string_view name);
  CanonicalFieldName(const CanonicalFieldName&) = delete;
  CanonicalFieldName& operator=(const CanonicalFieldName&) = delete;
  std::string_view view() const { return view_; }

 private:
  char small_[128];
  std::string big_;
  std::string_view view_;
};

// A request field value: no control bytes other than tab, no DEL.
bool validFieldValue(std::string_view value);

// A "Host" value: only the bytes a host, port or IPv6 literal may hold.
bool validHostValue(std::string_view host);

}  // namespace https
