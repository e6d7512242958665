// Replacement of the characters that are special in HTML text and in HTML
// attribute values. The "escape" forms also replace "&"; the "normalize"
// forms leave it, so that character references already present in HTML
// content stay references.
#pragma once

#include <string>
#include <string_view>

namespace tmpl {

// For text and quoted attribute values: NUL becomes U+FFFD, '"' "&#34;",
// '&' "&amp;", '\'' "&#39;", '+' "&#43;", '<' "&lt;", '>' "&gt;". Every
// other byte, invalid UTF-8 included, is copied.
std::string escapeHtml(std::string_view text);
std::string normalizeHtml(std::string_view text);
// escapeHtml appending to `out`; false, appending nothing, when the text
// needs no change.
bool appendEscapedHtmlIfChanged(std::string& out, std::string_view text);

// For unquoted attribute values: additionally NUL becomes "&#xfffd;" and the
// white space characters, '=' and '`' become numeric references ("&#32;",
// "&#61;", "&#96;" ...); the non-characters U+FDD0-U+FDEF and U+FFF0-U+FFFF,
// and bytes that are not UTF-8 (read as U+FFFD), become "&#x...;" as well.
std::string escapeHtmlUnquoted(std::string_view text);
std::string normalizeHtmlUnquoted(std::string_view text);
// escapeHtmlUnquoted appending to `out`; false, appending nothing, when the
// text needs no change.
bool appendEscapedHtmlUnquotedIfChanged(std::string& out, std::string_view text);

}  // namespace tmpl
