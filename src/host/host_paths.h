#pragma once
// The fixed system locations the engine works with.  They are chosen in one
// place (`real_host_paths`) and passed down, so tests can point every module
// at a temporary tree.
#include <filesystem>

namespace tessaro {

struct HostPaths {
    std::filesystem::path net_dir;                // /sys/class/net
    std::filesystem::path bpffs;                  // /sys/fs/bpf
    std::filesystem::path pin_dir;                // /sys/fs/bpf/tessaro
    std::filesystem::path self_exe;               // /proc/self/exe
    std::filesystem::path fallback_runtime_dir;   // /opt/tessaro/runtime
    std::filesystem::path fallback_install_base;  // /opt/tessaro
};

HostPaths real_host_paths();

}  // namespace tessaro
