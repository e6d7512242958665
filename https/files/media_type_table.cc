/*
 * Maps file extensions to media types through two tables, one keyed by the extension as registered
 * and one by its case-folded form. Both start from the built-in rows; a type file is then cut into
 * lines and fields, and its types are checked and normalised before they replace earlier entries.
 * A lookup tries the exact spelling first and the folded one second. No lock is taken here, so
 * registering while another thread looks up needs ordering from outside.
 */
#include "https/files/media_type_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/ascii.h"
#include "support/unicode_case.h"

namespace https {
namespace {

// In bytes, without the newline but with a carriage return before it.
constexpr size_t kMaxTypeFileLine = 65535;

struct BuiltinRow {
  std::string_view ext;
  std::string_view type;
};

// These rows enter the tables without passing registrableMediaType, so they must be written in
// final form: lower-case extension with its dot, and a charset on text types.
constexpr BuiltinRow kBuiltinTypes[] = {
    {".css", "text/css; charset=utf-8"},   {".gif", "image/gif"},  {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"}, {".jpg", "image/jpeg"}, {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},           {".png", "image/png"},  {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
};

// Must agree with support::kAsciiSpace: registerLine trims with that set and splits with this one,
// and a byte that only this one took for a space would stop its loop from advancing.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Visible ASCII less the separators; control bytes, space and everything from 0x7F up are refused.
bool isTokenChar(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=': return false;
    default: return true;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Takes the longest token off the front of `s`. An empty result leaves `s` as it was, which the
// callers treat as a syntax error.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string (backslash takes the next byte literally).
bool consumeValue(std::string_view& s, std::string& value) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return false;
    value.assign(token);
    return true;
  }
  value.clear();
  // Starts after the opening quote. The input "a\"b" in quotes yields a"b, and `s` then begins
  // after the closing quote.
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) {
      value += s[++i];
    } else {
      value += c;
    }
  }
  return false;  // no closing quote
}

struct MediaParam {
  std::string name;  // lower case
  std::string value;
};

}  // namespace

// Checks the whole value before deciding what to return, so a malformed parameter is an error for
// non-text types too. Only a text type without a charset is rebuilt; the others come back exactly
// as given.
support::Result<std::string> registrableMediaType(std::string_view type) {
  const size_t semicolon = type.find(';');
  std::string_view base = support::trim(type.substr(0, semicolon), support::kAsciiSpace);
  std::string_view rest = base;
  const std::string_view major = consumeToken(rest);
  if (major.empty()) return support::Error("no media type");
  std::string_view minor;
  if (!rest.empty()) {
    if (rest.front() != '/') return support::Error("expected slash after first token");
    rest.remove_prefix(1);
    minor = consumeToken(rest);
    if (minor.empty()) return support::Error("expected token after slash");
    if (!rest.empty()) return support::Error("unexpected content after media subtype");
  }

  std::vector<MediaParam> params;
  // The semicolon stays in `p`, so each round of the loop begins at the one before its parameter.
  std::string_view p = semicolon == std::string_view::npos ? std::string_view() : type.substr(semicolon);
  for (;;) {
    p = support::trimLeft(p, support::kAsciiSpace);
    if (p.empty()) break;
    if (p.front() != ';') return support::Error("invalid media parameter");
    p = support::trimLeft(p.substr(1), support::kAsciiSpace);
    if (p.empty()) break;  // a trailing semicolon
    const std::string_view name = consumeToken(p);
    if (name.empty()) return support::Error("invalid media parameter");
    p = support::trimLeft(p, support::kAsciiSpace);
    if (p.empty() || p.front() != '=') return support::Error("invalid media parameter");
    p = support::trimLeft(p.substr(1), support::kAsciiSpace);
    // Lower-casing the name here lets the duplicate check and the later search for "charset"
    // ignore case.
    MediaParam param{support::lowerAscii(name), {}};
    if (!consumeValue(p, param.value)) return support::Error("invalid media parameter");
    for (const MediaParam& seen : params) {
      if (seen.name == param.name) return support::Error("duplicate parameter name");
    }
    params.push_back(std::move(param));
  }

  if (!type.starts_with("text/")) return std::string(type);
  for (const MediaParam& param : params) {
    if (param.name == "charset") return std::string(type);
  }
  // Sorting by name fixes the output order: "text/plain; format=flowed" becomes "text/plain;
  // charset=utf-8; format=flowed". Names are unique by now, so no ties arise.
  params.push_back({"charset", "utf-8"});
  std::sort(params.begin(), params.end(),
            [](const MediaParam& a, const MediaParam& b) { return a.name < b.name; });

  std::string out = support::lowerAscii(major);
  if (!minor.empty()) {
    out += '/';
    out += support::lowerAscii(minor);
  }
  for (const MediaParam& param : params) {
    out += "; ";
    out += param.name;
    out += '=';
    // An empty value is no token either, so it is written as a pair of quotes.
    if (isToken(param.value)) {
      out += param.value;
    } else {
      out += '"';
      for (char c : param.value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// One byte outside ASCII sends the whole extension through the Unicode folding. The keys of
// `folded_` are made here, so the stack folding in lookup() must give the same result for ASCII.
std::string foldExtensionCase(std::string_view ext) {
  bool ascii = true;
  for (char c : ext) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  return ascii ? support::lowerAscii(ext) : support::lowerUnicode(ext);
}

ExtensionTable::ExtensionTable() {
  for (const BuiltinRow& row : kBuiltinTypes) {
    exact_.emplace(row.ext, row.type);
    folded_.emplace(row.ext, row.type);
  }
}

// An invalid type leaves both tables unchanged. When .A and .a are registered with different
// types, each keeps its own in `exact_`, while the later one owns the shared folded key.
void ExtensionTable::registerType(std::string_view ext, std::string_view type) {
  auto registrable = registrableMediaType(type);
  if (!registrable.ok()) return;
  std::string folded = foldExtensionCase(ext);
  // Copies the type, because the next line moves it out.
  exact_.insert_or_assign(std::string(ext), registrable.value());
  folded_.insert_or_assign(std::move(folded), std::move(registrable).value());
}

// The first field is the type and the rest are extensions without their dot: "text/html html htm #
// old" registers .html and .htm, then stops at the "#". A type with no extension is ignored.
void ExtensionTable::registerLine(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    line = support::trimLeft(line, support::kAsciiSpace);
    if (line.empty()) break;
    size_t n = 0;
    while (n < line.size() && !isAsciiSpace(line[n])) ++n;
    fields.push_back(line.substr(0, n));
    line.remove_prefix(n);
  }
  if (fields.size() < 2 || fields[0].front() == '#') return;
  std::string ext;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].front() == '#') break;
    ext.assign(".");
    ext += fields[i];
    registerType(ext, fields[0]);
  }
}

// A file that cannot be opened changes nothing. Lines are registered as they complete, so those
// before a read error or an overlong line stay in force.
void ExtensionTable::loadTypeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string line;
  char buf[8192];
  bool tooLong = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error ends the file here
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t newline = chunk.find('\n');
      // Without a newline this takes the rest of the chunk, and `line` keeps it until the next
      // read brings the remainder.
      line.append(chunk.substr(0, newline));
      if (line.size() > kMaxTypeFileLine) {
        tooLong = true;
        break;
      }
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      registerLine(line);
      line.clear();
    }
    if (tooLong) break;
  }
  // The last line may lack a newline. After an overlong line, `line` holds only a fragment, which
  // must not be registered.
  if (!tooLong && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    registerLine(line);
  }
  ::close(fd);
}

// For ".HTML" the exact table misses unless that spelling was registered, and the folded key
// ".html" answers. The result is empty for an unknown extension; otherwise it views the table's
// own string, which a new registration of that key may replace.
std::string_view ExtensionTable::lookup(std::string_view ext) const {
  if (auto it = exact_.find(ext); it != exact_.end() && !it->second.empty()) return it->second;

  // The common case, a short ASCII extension, folds on the stack.
  char small[10];
  bool ascii = ext.size() <= sizeof small;
  // `ascii` starts false for anything longer than the buffer, which keeps the writes within it.
  // Longer or non-ASCII extensions take the allocating path below.
  for (size_t i = 0; ascii && i < ext.size(); ++i) {
    const char c = ext[i];
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    small[i] = support::lowerAscii(c);
  }
  if (ascii) {
    auto it = folded_.find(std::string_view(small, ext.size()));
    return it == folded_.end() ? std::string_view() : std::string_view(it->second);
  }
  const std::string folded = foldExtensionCase(ext);
  auto it = folded_.find(folded);
  return it == folded_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace https
