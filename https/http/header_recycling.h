// Allocation-free reuse of header fields between requests of one worker.
//
// A finished request or response gives its fields back with recycleFields();
// later insertions of new names (Header::set/add and addRawField) take their
// map nodes, name and value buffers from that per-thread pool first, so that
// a connection in its steady state builds its headers without heap calls.
#pragma once

#include <string_view>

#include "https/http/header.h"

namespace https {

// Empties `header`, keeping its nodes for later insertions on this thread.
void recycleFields(Header& header);

// Appends `value` to the field `canonicalName` (already in canonical form).
void addRawField(Header& header, std::string_view canonicalName, std::string_view value);

// Sets the field `canonicalName` to the one value `value`, reusing buffers.
void setRawField(Header& header, std::string_view canonicalName, std::string_view value);

}  // namespace https
