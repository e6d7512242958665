/*
 * Writes text as the content of JavaScript string and regular expression literals, and prepares an
 * encoded value for use in an expression. The literal functions share one replace loop and differ
 * in the table they give it; U+2028 and U+2029 lie outside the tables and are handled in the loop
 * itself. For values there are two outcomes: finishJsValue takes finished JSON,
 * jsValueEncodingFailure the error text when there is none.
 */
#include "template/html/escape_js.h"

#include <array>

#include "support/ascii.h"
#include "support/quote.h"

namespace tmpl {
namespace {

using ReplacementTable = std::array<std::string_view, 128>;

// Quotes, '&', '<' and '>' become codes and not a backslash with the character, so that an HTML
// parser around the script does not meet them: "</script>" gives "\x3c\/script\x3e". Without the
// backslash entry, an escape already in the text, such as "\n", keeps its meaning.
constexpr ReplacementTable makeStringTable(bool withBackslash) {
  ReplacementTable t{};
  t[0] = "\\0";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\v'] = "\\x0b";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['"'] = "\\x22";
  t['&'] = "\\x26";
  t['\''] = "\\x27";
  t['+'] = "\\x2b";
  t['/'] = "\\/";
  t['<'] = "\\x3c";
  t['>'] = "\\x3e";
  if (withBackslash) t['\\'] = "\\\\";
  return t;
}

// Starting from the string table keeps '/' as "\/", so the text cannot end the literal. '+' needs
// no entry of its own, as "\x2b" already matches a plain plus sign.
constexpr ReplacementTable makeRegexpTable() {
  ReplacementTable t = makeStringTable(true);
  t['$'] = "\\$";
  t['('] = "\\(";
  t[')'] = "\\)";
  t['*'] = "\\*";
  t['-'] = "\\-";
  t['.'] = "\\.";
  t['?'] = "\\?";
  t['['] = "\\[";
  t[']'] = "\\]";
  t['^'] = "\\^";
  t['{'] = "\\{";
  t['|'] = "\\|";
  t['}'] = "\\}";
  return t;
}

constexpr ReplacementTable kStringTable = makeStringTable(true);
constexpr ReplacementTable kStringNormalizingTable = makeStringTable(false);
constexpr ReplacementTable kRegexpTable = makeRegexpTable();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string replace(std::string_view text, const ReplacementTable& table) {
  std::string out;
  std::size_t written = 0;
  // Copies the unchanged stretch up to `upTo`, then the replacement; `resume` is the first input
  // byte not yet dealt with.
  auto flush = [&](std::size_t upTo, std::string_view replacement, std::size_t resume) {
    if (written == 0) out.reserve(text.size() + 16);
    out.append(text.substr(written, upTo - written));
    out.append(replacement);
    written = resume;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!table[c].empty()) {
        // "\0" followed by a digit would be read as an octal escape.
        std::string_view replacement = table[c];
        // Looking at the input is enough, because digits have no table entry and are copied as
        // they are.
        if (c == 0 && i + 1 < text.size() && isDigit(text[i + 1])) replacement = "\\x00";
        flush(i, replacement, i + 1);
      }
      ++i;
      continue;
    }
    int size = 0;
    const char32_t r = support::decodeRune(text.substr(i), size);
    // Both are line terminators in JavaScript, and a raw one would break a regular expression
    // literal, or a string literal in older engines.
    if (r == 0x2028) {
      flush(i, "\\u2028", i + static_cast<std::size_t>(size));
    } else if (r == 0x2029) {
      flush(i, "\\u2029", i + static_cast<std::size_t>(size));
    }
    i += static_cast<std::size_t>(size);
  }
  if (written == 0) return std::string(text);
  out.append(text.substr(written));
  return out;
}

bool isJsIdentifierByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

// Only `text` is lower-cased, so the prefix must be given in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (support::lowerAscii(text[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string escapeJsString(std::string_view text) { return replace(text, kStringTable); }

std::string normalizeJsString(std::string_view text) { return replace(text, kStringNormalizingTable); }

std::string escapeJsRegexp(std::string_view text) {
  std::string out = replace(text, kRegexpTable);
  if (out.empty()) return "(?:)";
  return out;
}

std::string finishJsValue(std::string_view json) {
  if (json.empty()) return " null ";
  // One matching end pads both: "-1" ends in a digit and becomes " -1 ", while "[1]" stays as it
  // is. front() and back() need the empty text to be gone by now.
  const bool pad = isJsIdentifierByte(static_cast<unsigned char>(json.front())) ||
                   isJsIdentifierByte(static_cast<unsigned char>(json.back()));
  std::string out;
  out.reserve(json.size() + 2);
  if (pad) out.push_back(' ');
  std::size_t written = 0;
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
  for (std::size_t i = json.find('\xE2'); i != std::string_view::npos; i = json.find('\xE2', i + 1)) {
    if (i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out.append(json.substr(written, i - written));
      out.append(json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      written = i + 3;
      i += 2;
    }
  }
  out.append(json.substr(written));
  if (pad) out.push_back(' ');
  return out;
}

std::string jsValueEncodingFailure(std::string_view errorText) {
  std::string out = " /* ";
  for (std::size_t i = 0; i < errorText.size();) {
    std::string_view rest = errorText.substr(i);
    if (rest.starts_with("*/")) {
      out.append("* /");
      i += 2;
    } else if (startsWithIgnoringCase(rest, "</script")) {
      out.append("\\x3C");
      // Taken from the input to keep its letter case: "</SCRIPT" becomes "\x3C/SCRIPT".
      out.append(rest.substr(1, 7));
      i += 8;
    } else if (rest.starts_with("<!--")) {
      out.append("\\x3C!--");
      i += 4;
    } else {
      out.push_back(errorText[i]);
      ++i;
    }
  }
  out.append(" */null ");
  return out;
}

}  // namespace tmpl
