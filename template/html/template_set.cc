/*
 * Keeps a set of templates and edits each for its HTML contexts the first time it is executed. An
 * execution passes through escapeLocked, which runs the escaping pass or repeats its recorded
 * outcome, then programLocked, which compiles the set if a pass has run since the last compile;
 * the program itself runs outside the lock. The set's own template skips both steps once its
 * program pointer is published. Methods named with Locked expect the caller to hold mutex_.
 */
#include "template/html/template_set.h"

#include "support/quote.h"
#include "template/html/context.h"
#include "template/html/escape_pass.h"
#include "template/html/escapers.h"

namespace tmpl {
namespace {

support::Error layerError(std::string_view description) {
  std::string text(kEscapeErrorPrefix);
  text += ": ";
  text += description;
  return support::Error(std::move(text));
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

HtmlTemplateSet::HtmlTemplateSet(std::string name) : set_(std::move(name)) {}

support::Result<std::shared_ptr<HtmlTemplateSet>> HtmlTemplateSet::fromFiles(
    const std::vector<std::string>& paths) {
  // Checked before paths.front(), which needs a non-empty vector.
  if (paths.empty()) return layerError("no files named in call to ParseFiles");
  auto set = std::make_shared<HtmlTemplateSet>(baseName(paths.front()));
  if (support::Status s = set->parseFiles(paths); !s.ok()) return s.error();
  return set;
}

support::Status HtmlTemplateSet::refuseParseLocked() const {
  if (executed_) return layerError("cannot Parse after Execute");
  return {};
}

// Takes no lock itself: the other overload does, and a std::mutex must not be locked twice by one
// thread.
support::Status HtmlTemplateSet::parse(std::string_view text) { return parse(name(), text); }

support::Status HtmlTemplateSet::parse(std::string_view templateName, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (support::Status s = refuseParseLocked(); !s.ok()) return s;
  return set_.parse(templateName, text);
}

support::Status HtmlTemplateSet::parseFiles(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  if (support::Status s = refuseParseLocked(); !s.ok()) return s;
  if (paths.empty()) return layerError("no files named in call to ParseFiles");
  return set_.parseFiles(paths);
}

support::Status HtmlTemplateSet::escapeLocked(std::string_view templateName) {
  // Set before the lookup, so even a request for an undefined name ends parsing for the set.
  executed_ = true;
  if (auto it = escaped_.find(templateName); it != escaped_.end()) {
    if (it->second) return *it->second;
    return {};
  }
  // The two failures below are not recorded in escaped_ and count as no pass, so a later call
  // looks the name up again.
  std::optional<TemplateEntry> entry = set_.lookup(templateName);
  if (!entry) return layerError(support::quote(templateName) + " is undefined");
  if (!entry->tree) {
    return support::Error("template: " + support::quote(templateName) +
                          " is an incomplete or empty template");
  }
  ++escapePasses_;
  if (EscapeErrorPtr err = escapeTemplateInSet(set_, templateName)) {
    support::Error error(err->text());
    // The unescaped tree must never run.
    set_.setTree(templateName, nullptr);
    escaped_.emplace(std::string(templateName), error);
    return error;
  }
  escaped_.emplace(std::string(templateName), std::nullopt);
  return {};
}

const Program* HtmlTemplateSet::programLocked() {
  // A failed pass counts too, since it removes a tree: after a compile at pass 1, a pass 2 of
  // either outcome makes the numbers differ and a new program is appended.
  if (programs_.empty() || programPasses_ != escapePasses_) {
    programs_.push_back(Program::compile(set_, &htmlEscaperFunctions()));
    programPasses_ = escapePasses_;
  }
  return programs_.back().get();
}

std::size_t HtmlTemplateSet::escapePasses() const {
  std::lock_guard lock(mutex_);
  return escapePasses_;
}

support::Status HtmlTemplateSet::execute(Writer& out, const Value& data) {
  return execute(name(), out, data);
}

support::Status HtmlTemplateSet::execute(std::string_view templateName, Writer& out, const Value& data) {
  const bool own = templateName == name();
  // Stays null while the own template has not escaped without error, so after a failure each call
  // takes the lock and gets the recorded error.
  const Program* program = own ? ownProgram_.load(std::memory_order_acquire) : nullptr;
  if (!program) {
    std::lock_guard lock(mutex_);
    if (support::Status s = escapeLocked(templateName); !s.ok()) return s;
    program = programLocked();
    // Publishes the edited trees and their program together.
    if (own) ownProgram_.store(program, std::memory_order_release);
  }
  return own ? program->execute(out, data) : program->execute(templateName, out, data);
}

}  // namespace tmpl
