#pragma once
#include <filesystem>

#include "host/host_paths.h"
#include "host/result.h"

namespace tessaro {

// The engine's one action: payload, state, plan, state written ahead,
// sweep, install, ingress, save, report.  Reads the payload from `input_fd`, writes the report to
// `output_fd`.  The state file lives in `runtime_dir`.
Status apply_run(const HostPaths& paths, const std::filesystem::path& runtime_dir, int input_fd,
                 int output_fd);

}  // namespace tessaro
