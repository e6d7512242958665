// The static file handler: serves the files and directories below a root
// directory under their request paths, with media types, conditional
// requests, byte ranges, index files, directory listings and redirects to
// the canonical form of a path.
#pragma once

#include <string>

#include "https/files/small_file_cache.h"
#include "https/http/response_writer.h"

namespace https {

// A handler serving the tree below `root`: the request path /a/b.css is the
// file <root>/a/b.css. Paths are cleaned first, so nothing outside the root
// can be named. Small files are served from a per-worker copy while the
// status of their path shows them unchanged (small_file_cache.h).
Handler fileServer(std::string root, const FileCacheLimits& cache = {});

}  // namespace https
