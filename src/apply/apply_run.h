#pragma once
#include <filesystem>

#include "host/host_paths.h"
#include "host/result.h"

namespace tessaro {

// The engine's one action: payload, run lock, state, plan, state written
// ahead, sweep, install, ingress, save, report.  Reads the payload from
// `input_fd`, writes the report to `output_fd`.  The state file lives in
// `runtime_dir`, whose lock the run holds from before it reads the state to
// its end (host/run_lock.h).
Status apply_run(const HostPaths& paths, const std::filesystem::path& runtime_dir, int input_fd,
                 int output_fd);

}  // namespace tessaro
