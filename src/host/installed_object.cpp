#include "host/installed_object.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "host/lexical_parent.h"

namespace tessaro {
namespace {

std::vector<std::filesystem::path> object_candidates(const HostPaths& paths,
                                                     std::string_view name) {
    std::vector<std::filesystem::path> candidates;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(paths.self_exe, error);
    if (!error) {
        if (auto exe_dir = lexical_parent(exe)) {
            if (auto base = lexical_parent(*exe_dir)) {
                candidates.push_back(*base / "bpf" / name);
                candidates.push_back(*base / "bin" / name);
            }
        }
    }
    candidates.push_back(paths.fallback_install_base / "bpf" / name);
    return candidates;
}

}  // namespace

std::optional<std::filesystem::path> find_installed_object(const HostPaths& paths,
                                                           std::string_view name) {
    for (const auto& candidate : object_candidates(paths, name)) {
        // Existence is all that is asked; a bad object fails when it is used.
        struct stat info = {};
        if (::stat(candidate.c_str(), &info) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace tessaro
