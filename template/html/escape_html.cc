#include "template/html/escape_html.h"

#include <array>
#include <cstdio>

#include "support/quote.h"

namespace tmpl {
namespace {

// Replacement texts for the code points below 128; empty means "copy".
using ReplacementTable = std::array<std::string_view, 128>;

// With the '&' entry "&lt;" becomes "&amp;lt;"; without it the reference passes unchanged.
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
  // U+FFFD itself lies in the range that refusedInUnquotedValue reports, so NUL becomes a
  // reference here and not the character, as in makeHtmlTable.
  t[0] = "&#xfffd;";
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  // A bare blank would end an unquoted value, so "a b" becomes "a&#32;b".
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

// A replacement table with the bytes that appendReplaced must look at: those
// with a replacement and, where the non-characters below are written as
// references, every byte of a multi-byte sequence.
struct Replacements {
  ReplacementTable table;
  std::array<bool, 256> attention;
  bool referenceNonCharacters;
};

constexpr Replacements makeReplacements(const ReplacementTable& table, bool referenceNonCharacters) {
  Replacements r{table, {}, referenceNonCharacters};
  for (int c = 0; c < 256; ++c) r.attention[c] = c < 128 ? !table[c].empty() : referenceNonCharacters;
  return r;
}

constexpr Replacements kHtml = makeReplacements(makeHtmlTable(true), false);
constexpr Replacements kHtmlNormalizing = makeReplacements(makeHtmlTable(false), false);
constexpr Replacements kUnquoted = makeReplacements(makeUnquotedTable(true), true);
constexpr Replacements kUnquotedNormalizing = makeReplacements(makeUnquotedTable(false), true);

// Non-characters that some browsers refuse inside unquoted attribute values.
bool refusedInUnquotedValue(char32_t r) {
  return (r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF);
}

// appendReplaced from `first`, the first byte that may need replacing; out
// of line, so that the scan before it, all that most texts need, stays small.
[[gnu::noinline]] bool appendReplacedFrom(std::string& out, std::string_view text, std::size_t first,
                                          const Replacements& replacements) {
  const ReplacementTable& table = replacements.table;
  const bool referenceNonCharacters = replacements.referenceNonCharacters;
  std::size_t written = 0;
  for (std::size_t i = first; i < text.size();) {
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

// Appends `text` to `out`, replacing the characters that have an entry in
// the table, and returns true; or returns false, appending nothing, when
// nothing needs replacing. Where non-characters are referenced, those above
// (and invalid bytes, which decode as U+FFFD) are written as hexadecimal
// references; otherwise they are copied.
bool appendReplaced(std::string& out, std::string_view text, const Replacements& replacements) {
  std::size_t first = 0;
  while (first < text.size() && !replacements.attention[static_cast<unsigned char>(text[first])]) ++first;
  return first < text.size() && appendReplacedFrom(out, text, first, replacements);
}

std::string replace(std::string_view text, const Replacements& replacements) {
  std::string out;
  if (!appendReplaced(out, text, replacements)) out.assign(text);
  return out;
}

}  // namespace

std::string escapeHtml(std::string_view text) { return replace(text, kHtml); }

bool appendEscapedHtmlIfChanged(std::string& out, std::string_view text) { return appendReplaced(out, text, kHtml); }

bool appendEscapedHtmlUnquotedIfChanged(std::string& out, std::string_view text) {
  return appendReplaced(out, text, kUnquoted);
}

std::string normalizeHtml(std::string_view text) { return replace(text, kHtmlNormalizing); }

std::string escapeHtmlUnquoted(std::string_view text) { return replace(text, kUnquoted); }

std::string normalizeHtmlUnquoted(std::string_view text) { return replace(text, kUnquotedNormalizing); }

}  // namespace tmpl
