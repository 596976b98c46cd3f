#include "host/runtime_dir.h"

#include <system_error>

#include "host/lexical_parent.h"

namespace tessaro {

std::filesystem::path runtime_dir(const HostPaths& paths) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(paths.self_exe, error);
    if (error) return paths.fallback_runtime_dir;
    // <install root>/<dir>/<executable>  ->  <install root>/runtime
    const auto exe_dir = lexical_parent(exe);
    if (!exe_dir) return paths.fallback_runtime_dir;
    const auto install_root = lexical_parent(*exe_dir);
    if (!install_root) return paths.fallback_runtime_dir;
    return *install_root / "runtime";
}

}  // namespace tessaro
