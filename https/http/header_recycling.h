// Allocation-free reuse of header fields between requests of one worker.
//
// A finished request or response gives its fields back with recycleFields();
// its array of field slots (names and value buffers) goes to a per-thread
// pool, from which a list that has no slots yet takes one at its first
// insertion, so that a connection in its steady state builds its headers
// without heap calls. A list that is only cleared keeps its own slots.
#pragma once

#include <string_view>

#include "https/http/header.h"

namespace https {

// Empties `header`, giving its slots to this thread's pool.
void recycleFields(Header& header);

// Appends `value` to the field `canonicalName` (already in canonical form).
void addRawField(Header& header, std::string_view canonicalName, std::string_view value);

// Sets the field `canonicalName` to the one value `value`, reusing buffers.
void setRawField(Header& header, std::string_view canonicalName, std::string_view value);

}  // namespace https
