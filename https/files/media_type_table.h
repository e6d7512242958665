// The extension table: media types by file name extension, from a small
// built-in table completed by type files in the host's "type extension..."
// line format. The process-wide instance lives behind typeByExtension().
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.h"

namespace https {

// Checks `type` as a media type (a token, optionally "/" and a second token,
// then optional "; name=value" parameters) and gives the form to register:
// a type beginning with "text/" that has no charset parameter gets
// "charset=utf-8" and is written anew (type and names lower case, parameters
// sorted by name, values quoted where they are not tokens); any other type is
// kept exactly as written. An error when the type does not parse.
support::Result<std::string> registrableMediaType(std::string_view type);

// Lower-cases an extension: ASCII letters only when the text is ASCII, the
// Unicode simple case mapping of every character otherwise.
std::string foldExtensionCase(std::string_view ext);

// Filled on one thread and only read afterwards: it has no lock of its own.
// The process-wide table is filled completely before it is published.
class ExtensionTable {
 public:
  // Starts with the built-in rows.
  ExtensionTable();

  // Reads one type file; a file that cannot be opened is skipped silently.
  // Reading stops at a read error or at a line longer than 65535 bytes; the
  // entries registered before stay.
  void loadTypeFile(const char* path);

  // Registers `ext` (with its dot) for `type` unless the type does not parse.
  void registerType(std::string_view ext, std::string_view type);

  // The exact entry, else the case-folded one, else "". The text lives
  // until the table changes or goes.
  std::string_view lookup(std::string_view ext) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Map = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

  void registerLine(std::string_view line);

  Map exact_;
  Map folded_;
};

}  // namespace https
