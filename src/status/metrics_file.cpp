#include "status/metrics_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "host/fd.h"
#include "host/system_error.h"
#include "host/write_all.h"

namespace tessaro {
namespace {

// A name nobody can guess ahead of the run, so that nothing can be put in
// its way in a directory others may write to.
std::string temp_name(const std::string& name) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        random ^= static_cast<std::uint64_t>(::getpid()) << 32;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "." + name + ".";
    for (int shift = 60; shift >= 0; shift -= 4) text += kHex[(random >> shift) & 0xf];
    return text + ".tmp";
}

Status write_temp(int fd, std::string_view document) {
    if (::fchmod(fd, 0644) != 0) return fail(system_error_text(errno));
    if (auto written = write_all(fd, document); !written) return written;
    if (::fsync(fd) != 0) return fail(system_error_text(errno));
    return {};
}

}  // namespace

Status write_metrics_file(const std::filesystem::path& path, std::string_view document) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return fail(system_error_text(EISDIR));
    const std::filesystem::path parent = path.parent_path();
    // The temporary file and the rename work in one directory, the one
    // opened here, whatever happens to the path meanwhile.
    const Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(system_error_text(errno));

    std::string temp;
    Fd file;
    for (int attempt = 0;; ++attempt) {
        temp = temp_name(name);
        file = Fd(::openat(dir.get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() >= 0) break;
        if (errno == EEXIST && attempt < 100) continue;
        return fail(system_error_text(errno));
    }

    Status written = write_temp(file.get(), document);
    file.reset();  // after fsync, closing has nothing left to report
    if (written && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        written = fail(system_error_text(errno));
    }
    if (!written) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return written;
    }
    // Makes the rename durable; filesystems that cannot flush a directory
    // say so with EINVAL, and the rename is then as durable as they get.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return fail(system_error_text(errno));
    return {};
}

}  // namespace tessaro
