#include "host/create_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "host/lexical_parent.h"
#include "host/system_error.h"

namespace tessaro {
namespace {

bool names_directory(const std::filesystem::path& dir) {
    struct stat info = {};
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// 0 or the errno of the failed creation.
int create_recursively(const std::filesystem::path& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int error = errno;
    if (error == ENOENT) {
        if (auto parent = lexical_parent(dir)) {
            if (int parent_error = create_recursively(*parent); parent_error != 0) {
                return parent_error;
            }
            if (::mkdir(dir.c_str(), 0777) == 0) return 0;
            error = errno;
        }
    }
    // Someone else's directory, or one that was there all along.
    if (names_directory(dir)) return 0;
    return error;
}

}  // namespace

Status create_dirs(const std::filesystem::path& dir) {
    if (int error = create_recursively(dir); error != 0) {
        return fail(system_error_text(error));
    }
    return {};
}

}  // namespace tessaro
