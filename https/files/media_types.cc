#include "https/files/media_types.h"

#include <mutex>

#include "https/files/media_type_table.h"

namespace https {
namespace {

constexpr const char* kHostTypeFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
};

// Built at the first lookup; callers that arrive during the build wait for it.
const ExtensionTable& processExtensionTable() {
  static std::once_flag built;
  static ExtensionTable* table = nullptr;
  std::call_once(built, [] {
    table = new ExtensionTable();  // lives as long as the process
    for (const char* path : kHostTypeFiles) table->loadTypeFile(path);
  });
  return *table;
}

}  // namespace

std::string typeByExtension(std::string_view ext) { return processExtensionTable().lookup(ext); }

}  // namespace https
