#pragma once
// One run of the status tool: the state file, the host, the comparison and
// the printed result.  Exit status 0 when the host matches the state, 1 on
// drift, 2 when it cannot tell; warnings about the rule set (a key of the
// rule map that rules share) leave it alone: the host matches all the same.
#include <string_view>
#include <vector>

#include "host/host_paths.h"

namespace tessaro {

inline constexpr int kStatusMatches = 0;
inline constexpr int kStatusDrift = 1;
inline constexpr int kStatusUnknown = 2;

// `args` are the words after the program name: none, "--json" or
// "--metrics" (the format printed), "--metrics-file PATH" (the Prometheus
// text written to PATH as well, or alone), or "--help".  Prints to standard
// output, or one line to standard error when it cannot tell (with
// "--metrics" or "--metrics-file" the document then says the reading
// failed); returns the exit status.
int status_run(const HostPaths& paths, const std::vector<std::string_view>& args);

}  // namespace tessaro
