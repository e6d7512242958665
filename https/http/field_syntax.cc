#include "https/http/field_syntax.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "https/http/common_field_names.h"
#include "support/ascii.h"

namespace https {
namespace {

bool isTokenDelimiter(char c) { return c == ' ' || c == '\t' || c == ','; }

constexpr std::array<bool, 256> makeHostByteTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kHostByte = makeHostByteTable();

}  // namespace

CanonicalFieldName::CanonicalFieldName(std::string_view name) {
  // The usual names, in whatever case they come, take their spelling from
  // the table.
  if (std::string_view known = commonFieldName(name); !known.empty()) {
    view_ = known;
    return;
  }
  // Other names that arrive in canonical form already are used as they are,
  // and only a name that needs a change is copied.
  bool upper = true;
  size_t i = 0;
  for (; i < name.size(); ++i) {
    const char c = name[i];
    if (!isTokenByte(c)) {
      view_ = name;  // not a token: kept as it is
      return;
    }
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) break;
    upper = c == '-';
  }
  if (i == name.size()) {
    view_ = name;
    return;
  }
  char* out = name.size() <= sizeof small_ ? small_ : (big_.resize(name.size()), big_.data());
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(i), out);
  for (; i < name.size(); ++i) {
    char c = name[i];
    if (!isTokenByte(c)) {
      view_ = name;
      return;
    }
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    out[i] = c;
    upper = c == '-';
  }
  view_ = std::string_view(out, name.size());
}

namespace {

bool validValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 0x20 || b == '\t') && b != 0x7f;
}

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Whether any byte of `w` is below 0x20 or is DEL (exact as to whether, not
// as to which).
bool mayHoldControl(uint64_t w) {
  const uint64_t below = (w - kEveryByte * 0x20) & ~w & kHighBits;
  const uint64_t del = w ^ (kEveryByte * 0x7f);
  return (below | ((del - kEveryByte) & ~del & kHighBits)) != 0;
}

}  // namespace

bool validFieldValue(std::string_view value) {
  // Eight bytes at a time; a word that may hold a control byte (a tab is one
  // that is allowed) is looked at byte by byte.
  const char* p = value.data();
  size_t n = value.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (!mayHoldControl(w)) continue;
    for (size_t i = 0; i < 8; ++i) {
      if (!validValueByte(p[i])) return false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!validValueByte(p[i])) return false;
  }
  return true;
}

bool validHostValue(std::string_view host) {
  for (char c : host) {
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  if (token.empty() || token.size() > value.size()) return false;
  for (size_t start = 0; start + token.size() <= value.size(); ++start) {
    bool match = true;
    for (size_t k = 0; k < token.size(); ++k) {
      if (support::lowerAscii(value[start + k]) != support::lowerAscii(token[k])) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    size_t end = start + token.size();
    bool leftOk = start == 0 || isTokenDelimiter(value[start - 1]);
    bool rightOk = end == value.size() || isTokenDelimiter(value[end]);
    if (leftOk && rightOk) return true;
  }
  return false;
}

bool anyHasToken(const std::vector<std::string>* values, std::string_view token) {
  if (values == nullptr) return false;
  for (const std::string& v : *values) {
    if (hasToken(v, token)) return true;
  }
  return false;
}

}  // namespace https
