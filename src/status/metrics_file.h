#pragma once
// The metrics file node_exporter's textfile collector reads: replaced in one
// step, so that a scrape never sees half a document.
#include <filesystem>
#include <string_view>

#include "host/result.h"

namespace tessaro {

// Writes `document` to a new file beside `path` (a hidden name that the
// collector's *.prom pattern never matches), flushes it to disk, gives it
// mode 0644 whatever the creation mask, and renames it over `path`.  The
// new file is created only where no file or link of its name exists; what
// lies at `path` itself is replaced, never followed.  On failure the new
// file is removed and `path` is left as it was.  The message is the system
// error text.
Status write_metrics_file(const std::filesystem::path& path, std::string_view document);

}  // namespace tessaro
