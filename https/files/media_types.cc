#include "https/files/media_types.h"

#include <atomic>
#include <mutex>

#include "https/files/media_type_table.h"

namespace https {
namespace {

constexpr const char* kHostTypeFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
};

std::atomic<const ExtensionTable*> published{nullptr};
std::mutex building;

// Built at the first lookup and published complete; callers that arrive
// during the build wait for it. Once published the table is only read, so a
// lookup takes no lock: the acquire load pairs with the release store and
// makes every registration of the build visible.
const ExtensionTable& processExtensionTable() {
  if (const ExtensionTable* table = published.load(std::memory_order_acquire)) return *table;
  std::lock_guard lock(building);
  if (const ExtensionTable* table = published.load(std::memory_order_relaxed)) return *table;
  auto* table = new ExtensionTable();  // lives as long as the process
  for (const char* path : kHostTypeFiles) table->loadTypeFile(path);
  published.store(table, std::memory_order_release);
  return *table;
}

}  // namespace

std::string_view typeByExtension(std::string_view ext) { return processExtensionTable().lookup(ext); }

}  // namespace https
