// Parses one template text into trees: the top-level template plus one tree
// per define and block.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "template/parse/tree.h"

namespace tmpl {

// Tells whether a word names a function known at parse time, beyond the
// built-in functions (which are always known).
using FunctionNamePredicate = std::function<bool(std::string_view)>;

// Parses `text` as the template `name`. On success returns every tree the
// text yields, the top-level tree (named `name`) among them; two non-empty
// templates of one name are an error, an empty one gives way to a non-empty
// one, and of two empty ones the first is kept. Every tree's sourceName is
// `name` and all share one copy of the text. On failure returns the first
// error as "template: name:line: message". Input nesting deeper than
// kMaxNestingDepth fails with "max expression depth exceeded" (parentheses)
// or "max nesting depth exceeded" (if, range, with, block, else-if).
support::Result<std::vector<std::unique_ptr<Tree>>> parseTemplateText(
    std::string_view name, std::string_view text, const FunctionNamePredicate* extraFunctions = nullptr);

}  // namespace tmpl
