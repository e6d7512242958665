/*
 * Keeps a vector of name and tree pairs in name order, so that lookups can use binary search. Text
 * is parsed into trees first, without the lock, and the results are then merged under the
 * exclusive lock; file loading reads each file and takes the same path. Readers take the shared
 * lock and return copies of entries or shared pointers, so a result stays usable after a later
 * change to the table. The slot helpers take no lock themselves and rely on the calling method to
 * hold it.
 */
#include "template/parse/template_set.h"

#include <algorithm>
#include <mutex>

#include "support/read_file.h"

namespace tmpl {
namespace {

// The last element of a slash-separated path, trailing slashes ignored.
std::string baseName(std::string_view path) {
  // An empty path gives ".", "a/b//" gives "b", and "/" stays "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // The size check keeps a lone "/" from being cut down to an empty name.
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace

TemplateSet::TemplateSet(std::string name) : name_(std::move(name)) {
  entries_.push_back(TemplateEntry{name_, nullptr});
}

namespace {

// Position of `name` in the sorted table, or where it would go.
std::vector<TemplateEntry>::iterator findSlot(std::vector<TemplateEntry>& entries, std::string_view name) {
  // For an absent name this is the next larger entry or end(): with "a" and "c" stored, "b" lands
  // on "c". Callers therefore compare the name before using the result.
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const TemplateEntry& e, std::string_view n) { return e.name < n; });
}

std::vector<TemplateEntry>::const_iterator findSlot(const std::vector<TemplateEntry>& entries,
                                                    std::string_view name) {
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const TemplateEntry& e, std::string_view n) { return e.name < n; });
}

// The returned reference holds only until the next insertion, which may move the entries. Needs
// the exclusive lock.
TemplateEntry& slotFor(std::vector<TemplateEntry>& entries, std::string_view name) {
  auto it = findSlot(entries, name);
  if (it == entries.end() || it->name != name) {
    it = entries.insert(it, TemplateEntry{std::string(name), nullptr});
  }
  return *it;
}

}  // namespace

support::Status TemplateSet::parse(std::string_view text) { return parse(name_, text, nullptr); }

support::Status TemplateSet::parse(std::string_view templateName, std::string_view text,
                                   const FunctionNamePredicate* extraFunctions) {
  // Parsing before locking keeps readers running meanwhile, and an error returns with the table
  // untouched.
  auto trees = parseTemplateText(templateName, text, extraFunctions);
  if (!trees.ok()) return trees.error();
  std::unique_lock lock(mutex_);
  for (auto& tree : trees.value()) {
    std::string name = tree->name;
    std::shared_ptr<Tree> shared(std::move(tree));
    TemplateEntry& slot = slotFor(entries_, name);
    // An empty tree still fills a slot that has no tree; it is skipped only where one exists.
    if (slot.tree && isEmptyTree(shared->root.get())) continue;
    slot.tree = std::move(shared);
  }
  return {};
}

support::Status TemplateSet::parseFiles(const std::vector<std::string>& paths,
                                        const FunctionNamePredicate* extraFunctions) {
  if (paths.empty()) return support::Error("template: no files named in call to ParseFiles");
  for (const auto& path : paths) {
    // Files entered before a failing one stay in the set. Paths such as "a/x" and "b/x" share the
    // name "x", so the later non-empty one wins.
    auto content = support::readWholeFile(path);
    if (!content.ok()) return content.error();
    auto status = parse(baseName(path), content.value(), extraFunctions);
    if (!status.ok()) return status;
  }
  return {};
}

support::Result<std::shared_ptr<TemplateSet>> TemplateSet::fromFiles(
    const std::vector<std::string>& paths, const FunctionNamePredicate* extraFunctions) {
  if (paths.empty()) return support::Error("template: no files named in call to ParseFiles");
  auto set = std::make_shared<TemplateSet>(baseName(paths.front()));
  auto status = set->parseFiles(paths, extraFunctions);
  if (!status.ok()) return status.error();
  return set;
}

std::optional<TemplateEntry> TemplateSet::lookup(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = findSlot(entries_, name);
  if (it == entries_.end() || it->name != name) return std::nullopt;
  return *it;
}

std::shared_ptr<Tree> TemplateSet::tree(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = findSlot(entries_, name);
  if (it == entries_.end() || it->name != name) return nullptr;
  return it->tree;
}

bool TemplateSet::contains(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = findSlot(entries_, name);
  return it != entries_.end() && it->name == name;
}

void TemplateSet::setTree(std::string_view name, std::shared_ptr<Tree> tree) {
  // Writes to the caller's tree before the lock is taken, so no other thread should be using that
  // tree yet.
  if (tree) tree->name = std::string(name);
  std::unique_lock lock(mutex_);
  slotFor(entries_, name).tree = std::move(tree);
}

void TemplateSet::addParseTree(std::string_view name, std::shared_ptr<Tree> tree) {
  if (tree) tree->name = std::string(name);
  std::unique_lock lock(mutex_);
  TemplateEntry& slot = slotFor(entries_, name);
  // A null tree counts as empty here, and testing it first guards the dereference.
  if (slot.tree && (!tree || isEmptyTree(tree->root.get()))) return;
  slot.tree = std::move(tree);
}

void TemplateSet::declare(std::string_view name) {
  std::unique_lock lock(mutex_);
  slotFor(entries_, name);
}

std::shared_ptr<Tree> TemplateSet::copyTree(std::string_view from, std::string_view to) {
  std::unique_lock lock(mutex_);
  auto it = findSlot(entries_, from);
  if (it == entries_.end() || it->name != from || !it->tree) return nullptr;
  // The copy is made before slotFor, whose insertion can invalidate the iterator.
  std::shared_ptr<Tree> copy(it->tree->copy());
  copy->name = std::string(to);
  slotFor(entries_, to).tree = copy;
  return copy;
}

std::vector<TemplateEntry> TemplateSet::templates() const {
  std::shared_lock lock(mutex_);
  // Copies the entries but shares their trees.
  return entries_;
}

}  // namespace tmpl
