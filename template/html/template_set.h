// The HTML mode of the template engine: a template set whose templates are
// escaped for their HTML contexts before they first run.
//
// Each template is escaped once, at its first execution, under the set's
// lock; the outcome (success, or the error) is kept and applies to every
// later execution. A template whose escaping failed loses its tree, and
// every execution of it returns the same error without writing anything.
// Once any template has run, the set refuses further parsing.
//
// Executions run the compiled form of the set (template/exec/program.h),
// made under the lock after each escaping pass. Once the set's own template
// has escaped, its program is published with release ordering, and its
// executions (the server's hot path) read it with acquire ordering: no lock
// and no shared counter per execution.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "template/parse/template_set.h"
#include "template/exec/program.h"
#include "template/exec/value.h"
#include "template/exec/writer.h"

namespace tmpl {

class HtmlTemplateSet {
 public:
  // A new set whose own template is `name`, without a tree.
  explicit HtmlTemplateSet(std::string name);
  HtmlTemplateSet(const HtmlTemplateSet&) = delete;
  HtmlTemplateSet& operator=(const HtmlTemplateSet&) = delete;

  // A new set named after the first file's base name, holding every file
  // ("templates/main.html" gives the set "main.html"). An empty list gives
  // "htmlmode: no files named in call to ParseFiles"; read and parse errors
  // are returned unchanged.
  static support::Result<std::shared_ptr<HtmlTemplateSet>> fromFiles(const std::vector<std::string>& paths);

  const std::string& name() const { return set_.name(); }

  // Parses `text` into the set's own template (or into `templateName`), as
  // the plain set does. After the first execution of any template of the
  // set: "htmlmode: cannot Parse after Execute".
  support::Status parse(std::string_view text);
  support::Status parse(std::string_view templateName, std::string_view text);
  support::Status parseFiles(const std::vector<std::string>& paths);

  // Escapes the template (first time only) and executes it with `data`,
  // writing to `out`. Escaping errors are returned before anything is
  // written; execution errors as the execution reports them.
  support::Status execute(Writer& out, const Value& data);
  support::Status execute(std::string_view templateName, Writer& out, const Value& data);

  // The templates after escaping (derived templates included), for lookups.
  const TemplateSet& templates() const { return set_; }

  // How many escaping passes have run (at most one per template).
  std::size_t escapePasses() const;

 private:
  // Under the lock: makes sure `templateName` has been escaped, returning
  // its escaping error, now or from before.
  support::Status escapeLocked(std::string_view templateName);
  support::Status refuseParseLocked() const;
  // Under the lock: the program of the set as the escaping passes so far
  // have left it.
  const Program* programLocked();

  TemplateSet set_;
  // Set once the set's own template has escaped successfully, so that its
  // executions need not take the lock to learn it.
  std::atomic<const Program*> ownProgram_ = nullptr;
  mutable std::mutex mutex_;
  // Every program made, newest last: an execution may still be running an
  // older one when a later pass makes the next.
  std::vector<std::unique_ptr<const Program>> programs_;
  std::size_t programPasses_ = 0;  // escapePasses_ when the newest was made
  bool executed_ = false;
  std::size_t escapePasses_ = 0;
  // Escaping outcome per template name: no error once escaped, the error
  // when escaping failed. Names not in the table have not been escaped.
  std::map<std::string, std::optional<support::Error>, std::less<>> escaped_;
};

}  // namespace tmpl
