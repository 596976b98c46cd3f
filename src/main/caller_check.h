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

// The process environment as the caller checks read it, with the launch
// token taken out: the token's value is kept by the returned lookup alone,
// and is wiped and removed from the environment itself, so no tool the
// engine starts (`id` for the root check included) inherits it.
EnvLookup take_process_environment();

// Marker, token, key file, token match, root (`id -u`), in that order.
Status verify_caller(const EnvLookup& env, const HostPaths& paths);

}  // namespace tessaro
