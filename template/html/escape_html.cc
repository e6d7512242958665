#include "template/html/escape_html.h"

#include <array>
#include <cstdio>

#include "support/quote.h"

namespace tmpl {
namespace {

// Replacement texts for the code points below 128; empty means "copy".
using ReplacementTable = std::array<std::string_view, 128>;

constexpr ReplacementTable makeHtmlTable(bool withAmpersand) {
  ReplacementTable t{};
  t[0] = "\uFFFD";
  t['"'] = "&#34;";
  if (withAmpersand) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}

constexpr ReplacementTable makeUnquotedTable(bool withAmpersand) {
  ReplacementTable t{};
  t[0] = "&#xfffd;";
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['"'] = "&#34;";
  if (withAmpersand) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['='] = "&#61;";
  t['>'] = "&gt;";
  t['`'] = "&#96;";
  return t;
}

constexpr ReplacementTable kHtmlTable = makeHtmlTable(true);
constexpr ReplacementTable kHtmlNormalizingTable = makeHtmlTable(false);
constexpr ReplacementTable kUnquotedTable = makeUnquotedTable(true);
constexpr ReplacementTable kUnquotedNormalizingTable = makeUnquotedTable(false);

// Non-characters that some browsers refuse inside unquoted attribute values.
bool refusedInUnquotedValue(char32_t r) {
  return (r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF);
}

// Appends `text` to `out`, replacing the characters that have an entry in
// `table`, and returns true; or returns false, appending nothing, when
// nothing needs replacing. With `referenceNonCharacters`, the
// non-characters above (and invalid bytes, which decode as U+FFFD) are
// written as hexadecimal references; otherwise they are copied.
bool appendReplaced(std::string& out, std::string_view text, const ReplacementTable& table,
                    bool referenceNonCharacters) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!table[c].empty()) {
        if (written == 0) out.reserve(out.size() + text.size() + 16);
        out.append(text.substr(written, i - written));
        out.append(table[c]);
        written = i + 1;
      }
      ++i;
      continue;
    }
    int size = 0;
    const char32_t r = support::decodeRune(text.substr(i), size);
    if (referenceNonCharacters && refusedInUnquotedValue(r)) {
      if (written == 0) out.reserve(out.size() + text.size() + 16);
      out.append(text.substr(written, i - written));
      char reference[16];
      int n = std::snprintf(reference, sizeof reference, "&#x%x;", static_cast<unsigned>(r));
      out.append(reference, static_cast<std::size_t>(n));
      written = i + static_cast<std::size_t>(size);
    }
    i += static_cast<std::size_t>(size);
  }
  if (written == 0) return false;
  out.append(text.substr(written));
  return true;
}

std::string replace(std::string_view text, const ReplacementTable& table, bool referenceNonCharacters) {
  std::string out;
  if (!appendReplaced(out, text, table, referenceNonCharacters)) out.assign(text);
  return out;
}

}  // namespace

std::string escapeHtml(std::string_view text) { return replace(text, kHtmlTable, false); }

bool appendEscapedHtmlIfChanged(std::string& out, std::string_view text) {
  return appendReplaced(out, text, kHtmlTable, false);
}

bool appendEscapedHtmlUnquotedIfChanged(std::string& out, std::string_view text) {
  return appendReplaced(out, text, kUnquotedTable, true);
}

std::string normalizeHtml(std::string_view text) { return replace(text, kHtmlNormalizingTable, false); }

std::string escapeHtmlUnquoted(std::string_view text) { return replace(text, kUnquotedTable, true); }

std::string normalizeHtmlUnquoted(std::string_view text) {
  return replace(text, kUnquotedNormalizingTable, true);
}

}  // namespace tmpl
