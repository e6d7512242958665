/*
 * Judges an attribute name in stages, and the first stage that gives an answer wins. A leading
 * prefix is cut off, what remains is searched for in a sorted table of known names, and a name
 * missing from the table is guessed from its spelling. The table is constant and the search is
 * binary, so the order of its entries is part of its correctness and is checked at compile time.
 * The result decides more than escaping: filterHtmlAttrName accepts a name only when the answer
 * here is Plain, so changing an entry to Plain also lets templates produce that name.
 */
#include "template/html/attr_type.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tmpl {
namespace {

using Entry = std::pair<std::string_view, AttrContent>;

// Sorted by name so that lookups can use binary search.
constexpr std::array kKnownAttributes = std::to_array<Entry>({
    {"accept", AttrContent::Plain},       {"accept-charset", AttrContent::Unsafe},
    {"action", AttrContent::URL},         {"alt", AttrContent::Plain},
    {"archive", AttrContent::URL},        {"async", AttrContent::Unsafe},
    {"autocomplete", AttrContent::Plain}, {"autofocus", AttrContent::Plain},
    {"autoplay", AttrContent::Plain},     {"background", AttrContent::URL},
    {"border", AttrContent::Plain},       {"challenge", AttrContent::Unsafe},
    {"charset", AttrContent::Unsafe},     {"checked", AttrContent::Plain},
    {"cite", AttrContent::URL},           {"class", AttrContent::Plain},
    {"classid", AttrContent::URL},        {"codebase", AttrContent::URL},
    {"cols", AttrContent::Plain},         {"colspan", AttrContent::Plain},
    {"content", AttrContent::Unsafe},     {"contenteditable", AttrContent::Plain},
    {"contextmenu", AttrContent::Plain},  {"controls", AttrContent::Plain},
    {"coords", AttrContent::Plain},       {"crossorigin", AttrContent::Unsafe},
    {"data", AttrContent::URL},           {"datetime", AttrContent::Plain},
    {"default", AttrContent::Plain},      {"defer", AttrContent::Unsafe},
    {"dir", AttrContent::Plain},          {"dirname", AttrContent::Plain},
    {"disabled", AttrContent::Plain},     {"draggable", AttrContent::Plain},
    {"dropzone", AttrContent::Plain},     {"enctype", AttrContent::Unsafe},
    {"for", AttrContent::Plain},          {"form", AttrContent::Unsafe},
    {"formaction", AttrContent::URL},     {"formenctype", AttrContent::Unsafe},
    {"formmethod", AttrContent::Unsafe},  {"formnovalidate", AttrContent::Unsafe},
    {"formtarget", AttrContent::Plain},   {"headers", AttrContent::Plain},
    {"height", AttrContent::Plain},       {"hidden", AttrContent::Plain},
    {"high", AttrContent::Plain},         {"href", AttrContent::URL},
    {"hreflang", AttrContent::Plain},     {"http-equiv", AttrContent::Unsafe},
    {"icon", AttrContent::URL},           {"id", AttrContent::Plain},
    {"ismap", AttrContent::Plain},        {"keytype", AttrContent::Unsafe},
    {"kind", AttrContent::Plain},         {"label", AttrContent::Plain},
    {"lang", AttrContent::Plain},         {"language", AttrContent::Unsafe},
    {"list", AttrContent::Plain},         {"longdesc", AttrContent::URL},
    {"loop", AttrContent::Plain},         {"low", AttrContent::Plain},
    {"manifest", AttrContent::URL},       {"max", AttrContent::Plain},
    {"maxlength", AttrContent::Plain},    {"media", AttrContent::Plain},
    {"mediagroup", AttrContent::Plain},   {"method", AttrContent::Unsafe},
    {"min", AttrContent::Plain},          {"multiple", AttrContent::Plain},
    {"name", AttrContent::Plain},         {"novalidate", AttrContent::Unsafe},
    {"open", AttrContent::Plain},         {"optimum", AttrContent::Plain},
    {"pattern", AttrContent::Unsafe},     {"placeholder", AttrContent::Plain},
    {"poster", AttrContent::URL},         {"preload", AttrContent::Plain},
    {"profile", AttrContent::URL},        {"pubdate", AttrContent::Plain},
    {"radiogroup", AttrContent::Plain},   {"readonly", AttrContent::Plain},
    {"rel", AttrContent::Unsafe},         {"required", AttrContent::Plain},
    {"reversed", AttrContent::Plain},     {"rows", AttrContent::Plain},
    {"rowspan", AttrContent::Plain},      {"sandbox", AttrContent::Unsafe},
    {"scope", AttrContent::Plain},        {"scoped", AttrContent::Plain},
    {"seamless", AttrContent::Plain},     {"selected", AttrContent::Plain},
    {"shape", AttrContent::Plain},        {"size", AttrContent::Plain},
    {"sizes", AttrContent::Plain},        {"span", AttrContent::Plain},
    {"spellcheck", AttrContent::Plain},   {"src", AttrContent::URL},
    {"srcdoc", AttrContent::HTML},        {"srclang", AttrContent::Plain},
    {"start", AttrContent::Plain},        {"step", AttrContent::Plain},
    {"style", AttrContent::Style},        {"tabindex", AttrContent::Plain},
    {"target", AttrContent::Plain},       {"title", AttrContent::Plain},
    {"type", AttrContent::Unsafe},        {"usemap", AttrContent::URL},
    {"value", AttrContent::Unsafe},       {"width", AttrContent::Plain},
    {"wrap", AttrContent::Plain},         {"xmlns", AttrContent::URL},
});

// Stops the build when an entry is added out of order, since a binary search over such a table
// could miss names that are in it. The order is by bytes and a shorter name precedes its
// extensions, so "accept" comes before "accept-charset". Equal neighbours pass this check; the
// lookup would then use the first of them.
static_assert(std::is_sorted(kKnownAttributes.begin(), kKnownAttributes.end(),
                             [](const Entry& a, const Entry& b) { return a.first < b.first; }));

}  // namespace

// The view is taken by value, so cutting a prefix moves only this local view and leaves the
// caller's text alone. An empty name matches no entry and no guess, and ends as Plain.
AttrContent attrContentType(std::string_view name) {
  // The dash belongs to the prefix: the attribute "data" itself is not cut and is found in the
  // table as a URL.
  constexpr std::string_view kDataPrefix = "data-";
  // Only one of the two cuts is made for a name. "data-href" becomes "href" and is a URL, while
  // "data-" alone leaves an empty name.
  if (name.starts_with(kDataPrefix)) {
    // Custom data attributes get the same heuristics as the names they wrap.
    name.remove_prefix(kDataPrefix.size());
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    // Must be tested before the prefix is dropped: "xmlns:svg" would otherwise be judged as "svg"
    // and come out Plain. A bare "xmlns" has no colon and gets its URL from the table.
    if (name.substr(0, colon) == "xmlns") return AttrContent::URL;
    // svg:href and xlink:href are judged as href.
    name.remove_prefix(colon + 1);
  }
  // Finds the first entry not less than the name, which may be a different name or the end of the
  // table. For "onclick" it stops at "open", so equality still has to be checked.
  auto it = std::lower_bound(kKnownAttributes.begin(), kKnownAttributes.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  // An exact match comes before the guesses below, which would misjudge some known names:
  // "srclang" is Plain and "srcdoc" is HTML although both contain "src".
  if (it != kKnownAttributes.end() && it->first == name) return it->second;
  // Partial event handler names are still scripts.
  if (name.starts_with("on")) return AttrContent::Script;
  // Custom attributes that carry URLs usually say so in their name.
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    // The three words count anywhere in the name, so "data-thumburl" is a URL. The "on" test has
    // already run, so a name such as "onurlchange" stays Script.
    return AttrContent::URL;
  }
  // Being Plain here does not by itself make a name acceptable to filterHtmlAttrName, which also
  // rejects characters other than ASCII letters and digits, such as the dash in "data-foo".
  return AttrContent::Plain;
}

}  // namespace tmpl
