#include "host/bpffs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/fd.h"
#include "host/system_error.h"
#include "host/text.h"
#include "host/tool_runner.h"

namespace tessaro {
namespace {

// The directory `name` below `dir_fd`, never through a link.
int open_directory(int dir_fd, const char* name) {
    return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the directory `name` below `parent_fd` with everything in it,
// depth first.  Directories are opened with O_NOFOLLOW and entries are
// unlinked by name, so no symbolic link is ever followed.  Returns 0 or the
// errno of the first failure; what was removed before it stays removed.
int remove_directory_tree(int parent_fd, const char* name) {
    const int fd = open_directory(parent_fd, name);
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
            struct stat info = {};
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

std::string private_dir_problem(const std::filesystem::path& path, const struct stat& info) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return lossy_utf8(path.native()) + " is not private (owner " + std::to_string(info.st_uid) +
           ", mode " + mode + ")";
}

// Creates `name` below `parent_fd` with mode 0700 and opens it again without
// following a link; the opened directory must be private to this user.
Result<Fd> make_private_dir(int parent_fd, const char* name,
                            const std::filesystem::path& shown_as) {
    if (::mkdirat(parent_fd, name, 0700) != 0) return fail(system_error_text(errno));
    Fd dir(open_directory(parent_fd, name));
    if (dir.get() < 0) return fail(system_error_text(errno));
    struct stat info = {};
    if (::fstat(dir.get(), &info) != 0) return fail(system_error_text(errno));
    if (!is_private_dir(info, ::geteuid())) return fail(private_dir_problem(shown_as, info));
    return dir;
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
    // Nothing that can be looked at, through a parent that is no link
    // either: nothing to clean.
    const Fd parent(open_directory(AT_FDCWD, pin_dir.parent_path().c_str()));
    if (parent.get() < 0) return {};
    const std::string name = pin_dir.filename().string();
    struct stat info = {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};

    int error = 0;
    if (S_ISLNK(info.st_mode)) {
        // Dangling or not, the link goes and its target stays.
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0) error = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        error = ENOTDIR;
    } else {
        error = remove_directory_tree(parent.get(), name.c_str());
    }
    if (error != 0) return fail("failed to clean XDP pin dir: " + system_error_text(error));
    return {};
}

Status create_pin_dir(const std::filesystem::path& pin_dir,
                      std::initializer_list<const char*> subdirs) {
    auto failure = [](const std::string& message) {
        return fail("failed to create XDP pin dir: " + message);
    };
    const Fd bpffs(open_directory(AT_FDCWD, pin_dir.parent_path().c_str()));
    if (bpffs.get() < 0) return failure(system_error_text(errno));
    auto dir = make_private_dir(bpffs.get(), pin_dir.filename().c_str(), pin_dir);
    if (!dir) return failure(dir.error());
    for (const char* subdir : subdirs) {
        auto created = make_private_dir(dir->get(), subdir, pin_dir / subdir);
        if (!created) return failure(created.error());
    }
    return {};
}

bool is_private_dir(const struct stat& info, uid_t owner) {
    return S_ISDIR(info.st_mode) && info.st_uid == owner &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tessaro
