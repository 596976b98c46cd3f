#pragma once
#include <filesystem>

#include "host/result.h"

namespace tessaro {

// Creates `dir` with every missing ancestor, like `mkdir -p`: new
// directories get 0777 less the file-mode creation mask, an existing
// directory is fine.  The message is the system error text alone
// ("File exists (os error 17)" when a non-directory is in the way).
Status create_dirs(const std::filesystem::path& dir);

}  // namespace tessaro
