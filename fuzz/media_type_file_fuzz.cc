// Host media type files ("type ext ext ..." lines) and the media type
// check that each registration goes through.
//
// The input is a whole type file, loaded into a fresh extension table from
// an in-memory file. Invariants:
// - every type the table gives for an extension of the file is itself a
//   registrable media type, and registering it again changes nothing (the
//   rewritten form of a text type is stable);
// - a lookup that finds a type also finds one for the case-folded
//   extension, and folding twice is folding once;
// - the built-in rows stay unless a line of the file names their extension.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "https/files/media_type_table.h"

namespace {

const int kFile = memfd_create("mime.types", 0);

std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos) ++i;
    size_t start = i;
    while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

void checkType(const std::string& type) {
  auto again = https::registrableMediaType(type);
  FUZZ_CHECK_MSG(again.ok(), type);
  FUZZ_CHECK_MSG(again.value() == type, type + "\n  became " + again.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_CHECK(kFile >= 0);
  FUZZ_CHECK(ftruncate(kFile, 0) == 0);
  FUZZ_CHECK(pwrite(kFile, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(kFile);

  https::ExtensionTable table;
  table.loadTypeFile(path.c_str());

  const std::string_view text = fuzz::asText(data, size);
  for (std::string_view field : fieldsOf(text)) {
    const std::string ext = "." + std::string(field);
    const std::string type(table.lookup(ext));
    if (type.empty()) continue;
    checkType(type);
    const std::string folded = https::foldExtensionCase(ext);
    FUZZ_CHECK_MSG(https::foldExtensionCase(folded) == folded, folded);
    FUZZ_CHECK_MSG(!table.lookup(folded).empty(), folded);
  }
  if (text.find("css") == std::string_view::npos && text.find("CSS") == std::string_view::npos) {
    FUZZ_CHECK(table.lookup(".css") == "text/css; charset=utf-8");
  }

  // The first line alone, as a media type.
  auto type = https::registrableMediaType(text.substr(0, text.find('\n')));
  if (type.ok()) checkType(type.value());
  return 0;
}
