// The HTML listing of a directory: its entries sorted by name, one link per
// entry, nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "https/http/request.h"
#include "https/http/response_writer.h"
#include "support/result.h"

namespace https {

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // as the entry itself is, links not followed
};

// The entries of the open directory `dirFd` (the descriptor stays open and
// unmoved), sorted by name in byte order. Entries that vanish while being
// read are left out; any other failure is an error. Once `cancel` (may be
// null) is set, reading or sorting stops at its next step with an error of
// code kCancelled.
support::Result<std::vector<DirectoryEntry>> readDirectoryEntries(int dirFd, const CancelSignal* cancel);

// The href of an entry: the name (and "/" for a directory) escaped as a URL
// path, "./" in front when a ":" would otherwise read as a scheme.
std::string listingLink(const DirectoryEntry& entry);

// The text shown for an entry: the name (and "/" for a directory) with the
// five HTML special characters escaped.
std::string listingShownName(const DirectoryEntry& entry);

// Sets the HTML content type and writes the listing document. Stops at the
// first failing write, or at the next entry once `cancel` (may be null) is
// set.
void writeDirectoryListing(ResponseWriter& w, const std::vector<DirectoryEntry>& entries,
                           const CancelSignal* cancel);

}  // namespace https
