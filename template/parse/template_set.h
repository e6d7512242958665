// The plain-text template set: a table from template names to templates,
// shared by every template of the set, plus the name of the set's own
// template (the one an execution without a name runs).
//
// A template is a name and, once parsed, a tree; a name without a tree is an
// incomplete template. Trees are held through shared_ptr so that callers may
// keep one alive while the table changes.
//
// The table is guarded by a reader/writer lock: lookups may run on many
// threads at once while another thread adds trees (the escaping pass of the
// HTML mode adds derived templates at a first execution).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "template/parse/parser.h"  // FunctionNamePredicate
#include "template/parse/tree.h"

namespace tmpl {

struct TemplateEntry {
  std::string name;
  std::shared_ptr<Tree> tree;  // null for an incomplete template
};

class TemplateSet {
 public:
  // A new set whose own template is `name`, present in the table without a
  // tree (incomplete) until a text is parsed into it.
  explicit TemplateSet(std::string name);
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // The name of the set's own template.
  const std::string& name() const { return name_; }

  // Parses `text` as the template `templateName` (the set's own name by
  // default): the top-level tree goes to that name, each define and block to
  // its own name. Known function names: the built-ins plus `extraFunctions`
  // when given. On failure nothing is entered and the first parse error
  // ("template: name:line: message") is returned.
  support::Status parse(std::string_view text);
  support::Status parse(std::string_view templateName, std::string_view text,
                        const FunctionNamePredicate* extraFunctions = nullptr);

  // Reads and parses each file in order; the template name of a file is its
  // base name. Read failures are returned with the operating system's
  // wording ("open <path>: no such file or directory", "read <path>: is a
  // directory"). An empty list gives "template: no files named in call to
  // ParseFiles".
  support::Status parseFiles(const std::vector<std::string>& paths,
                             const FunctionNamePredicate* extraFunctions = nullptr);

  // A new set named after the first file's base name, holding every file.
  static support::Result<std::shared_ptr<TemplateSet>> fromFiles(
      const std::vector<std::string>& paths, const FunctionNamePredicate* extraFunctions = nullptr);

  // The template of that name, if the set has one (with or without a tree).
  std::optional<TemplateEntry> lookup(std::string_view name) const;
  // The tree of that name; null when the name is unknown or incomplete.
  std::shared_ptr<Tree> tree(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Enters `tree` under `name` unconditionally (adds or replaces); the tree's
  // own name is set to `name`. A null tree makes the template incomplete.
  void setTree(std::string_view name, std::shared_ptr<Tree> tree);

  // Enters a parsed tree by the rule for parse results: an empty tree (see
  // isEmptyTree) does not replace a template of that name that has a tree;
  // otherwise it takes the name's place.
  void addParseTree(std::string_view name, std::shared_ptr<Tree> tree);

  // Names a template without a tree unless the name is already present.
  void declare(std::string_view name);

  // Copies the tree of `from` deeply and enters the copy under `to`
  // (replacing any template of that name). Returns the copy, or null when
  // `from` has no tree.
  std::shared_ptr<Tree> copyTree(std::string_view from, std::string_view to);

  // Every template of the set, sorted by name.
  std::vector<TemplateEntry> templates() const;

 private:
  std::string name_;
  mutable std::shared_mutex mutex_;
  std::vector<TemplateEntry> entries_;  // kept sorted by name
};

}  // namespace tmpl
