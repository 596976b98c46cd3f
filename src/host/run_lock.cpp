#include "host/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "host/create_dirs.h"
#include "host/text.h"

namespace tessaro {
namespace {

// The directory itself, never a link in its place.
Fd open_dir(const std::filesystem::path& dir) {
    return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// 0 or the errno of the failed flock; interruptions are retried.
int flock_retrying(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace

RunLock lock_run_exclusive(const std::filesystem::path& runtime_dir) {
    Fd dir = open_dir(runtime_dir);
    if (dir.get() < 0 && errno == ENOENT && create_dirs(runtime_dir)) dir = open_dir(runtime_dir);
    if (dir.get() < 0 || flock_retrying(dir.get(), LOCK_EX) != 0) return {};
    return {std::move(dir)};
}

Result<RunLock> lock_run_shared(const std::filesystem::path& runtime_dir,
                                std::chrono::milliseconds patience,
                                std::chrono::milliseconds retry) {
    Fd dir = open_dir(runtime_dir);
    if (dir.get() < 0) return RunLock{};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int error = flock_retrying(dir.get(), LOCK_SH | LOCK_NB);
        if (error == 0) return RunLock{std::move(dir)};
        if (error != EWOULDBLOCK) return RunLock{};
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("an apply run is under way: it still holds the lock on " +
                        lossy_utf8(runtime_dir.native()) + " after " + seconds_text(patience) +
                        " s");
        }
        // A plain sleep between tries: no timer, signal or thread.
        std::this_thread::sleep_for(retry);
    }
}

}  // namespace tessaro
