#pragma once
// The status as operators read it: one line per (rule id, interface) pair
// of the state, then the warnings about the rule set, then every difference
// from the host, then a verdict on the differences.
#include <filesystem>
#include <string>

#include "status/status_check.h"

namespace tessaro {

std::string status_table(const std::filesystem::path& state_path, const StatusReport& report);

}  // namespace tessaro
