#include "ingress/pin_dir.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/create_dirs.h"
#include "host/system_error.h"
#include "host/text.h"
#include "host/tool_runner.h"

namespace tessaro {
namespace {

// Removes the directory `name` below `parent_fd` with everything in it,
// depth first.  Directories are opened with O_NOFOLLOW and entries are
// unlinked by name, so no symbolic link is ever followed.  Returns 0 or the
// errno of the first failure; what was removed before it stays removed.
int remove_directory_tree(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }

    // Read the whole listing before removing anything, so removal never
    // races the directory stream.
    struct Child {
        std::string name;
        bool directory;
    };
    std::vector<Child> children;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
                break;
            }
            directory = S_ISDIR(info.st_mode);
        }
        children.push_back({std::string(child), directory});
    }

    for (const Child& child : children) {
        if (error != 0) break;
        if (child.directory) {
            error = remove_directory_tree(fd, child.name.c_str());
        } else if (::unlinkat(fd, child.name.c_str(), 0) != 0) {
            error = errno;
        }
    }
    ::closedir(dir);
    if (error != 0) return error;
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return errno;
    return 0;
}

// Removes the pin directory itself: a symbolic link is unlinked (its
// target stays), a directory is removed with its content, anything else
// is refused as "not a directory".
int remove_pin_dir(const std::filesystem::path& pin_dir) {
    struct stat info {};
    if (::lstat(pin_dir.c_str(), &info) != 0) return errno;
    if (S_ISLNK(info.st_mode)) {
        return ::unlink(pin_dir.c_str()) == 0 ? 0 : errno;
    }
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    return remove_directory_tree(AT_FDCWD, pin_dir.c_str());
}

}  // namespace

Status ensure_bpffs(const std::filesystem::path& bpffs) {
    const std::string target = bpffs.string();
    auto checked = run_status("mountpoint", {"-q", target});
    if (!checked) return fail("failed to check bpffs mount: " + checked.error());
    if (exit_ok(*checked)) return {};

    auto mounted = run_status("mount", {"-t", "bpf", "bpf", target});
    if (!mounted) return fail("failed to mount bpffs: " + mounted.error());
    if (!exit_ok(*mounted)) return fail("could not mount " + lossy_utf8(target));
    return {};
}

Status clean_pin_dir(const std::filesystem::path& pin_dir) {
    // Absent (or a dangling link): nothing to clean.
    struct stat info {};
    if (::stat(pin_dir.c_str(), &info) != 0) return {};
    if (int error = remove_pin_dir(pin_dir); error != 0) {
        return fail("failed to clean XDP pin dir: " + system_error_text(error));
    }
    return {};
}

Status create_maps_dir(const std::filesystem::path& pin_dir) {
    if (auto created = create_dirs(pin_dir / "maps"); !created) {
        return fail("failed to create XDP pin dir: " + created.error());
    }
    return {};
}

}  // namespace tessaro
