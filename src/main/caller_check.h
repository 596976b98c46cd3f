#pragma once
// Only the parent service, with the launch token, running as root, gets as
// far as the action.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_paths.h"
#include "host/result.h"

namespace tessaro {

// Reads an environment variable; nullopt when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_environment();

// Marker, token, key file, token match, root (`id -u`), in that order.
Status verify_caller(const EnvLookup& env, const HostPaths& paths);

}  // namespace tessaro
