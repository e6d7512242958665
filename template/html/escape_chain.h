// The escaping functions the pass appends to pipelines, and how an appended
// chain merges with functions the author already put at a pipeline's end.
#pragma once

#include <string_view>
#include <vector>

#include "template/html/escapers.h"
#include "template/parse/tree.h"

namespace tmpl {

// Same function for merging: equal names, or both in the class of "html"
// (with the HTML text, RCDATA, attribute and unquoted attribute escapers) or
// of "urlquery" (with the URL escaper and normalizer).
bool escapersEquivalent(std::string_view a, std::string_view b);

// Whether calling `next` right after `last` adds nothing.
bool isRedundantAfter(std::string_view last, std::string_view next);

// Makes the pipeline end in `chain`: left alone when its trailing run of
// function-name commands already holds the chain in order; otherwise chain
// members are inserted before the run's commands that match later members,
// the rest appended, and redundant functions dropped.
void ensurePipelineContains(PipeNode& pipe, const std::vector<std::string_view>& chain);

}  // namespace tmpl
