#pragma once
#include <filesystem>

#include "host/host_paths.h"

namespace tessaro {

// The grandparent of the running executable joined with "runtime"; the
// fallback when the executable's path cannot be read or is too short.
std::filesystem::path runtime_dir(const HostPaths& paths);

}  // namespace tessaro
