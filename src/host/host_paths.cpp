#include "host/host_paths.h"

namespace tessaro {

HostPaths real_host_paths() {
    return HostPaths{
        .net_dir = "/sys/class/net",
        .bpffs = "/sys/fs/bpf",
        .pin_dir = "/sys/fs/bpf/tessaro",
        .self_exe = "/proc/self/exe",
        .fallback_runtime_dir = "/opt/tessaro/runtime",
        .fallback_install_base = "/opt/tessaro",
    };
}

}  // namespace tessaro
