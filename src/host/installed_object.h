#pragma once
// Files installed beside the engine, such as its BPF objects.
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/host_paths.h"

namespace tessaro {

// The first of <install base>/bpf/<name>, <install base>/bin/<name> and
// <fallback install base>/bpf/<name> that exists (links followed; any kind
// of file counts).  The install base is the parent of the directory holding
// the running executable; without one, only the fallback is tried.
std::optional<std::filesystem::path> find_installed_object(const HostPaths& paths,
                                                           std::string_view name);

}  // namespace tessaro
