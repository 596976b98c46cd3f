// A timing stand-in for a host tool: installed (or linked) under the tool's
// name in a directory first on PATH, it runs the real tool and appends one
// line per call to $TESSARO_CALL_LOG:
//
//   START_NS END_NS STATUS TOOL ARGS...
//
// with CLOCK_MONOTONIC nanoseconds around the real tool's run, so a run's
// tool calls can be placed on one time line.  The real tool is the first
// executable of that name in /usr/sbin, /usr/bin, /sbin, /bin.
//
//   call_clock --now      prints the monotonic clock in nanoseconds
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--now") {
        std::printf("%lld\n", static_cast<long long>(monotonic_ns()));
        return 0;
    }
    std::string_view self = argv[0];
    const std::string tool(self.substr(self.rfind('/') == std::string_view::npos ? 0 : self.rfind('/') + 1));
    std::string real;
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string candidate = std::string(dir) + tool;
        if (access(candidate.c_str(), X_OK) == 0) {
            real = candidate;
            break;
        }
    }
    if (real.empty()) {
        std::fprintf(stderr, "call_clock: no real %s found\n", tool.c_str());
        return 127;
    }

    const std::int64_t start = monotonic_ns();
    const pid_t pid = fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        argv[0] = real.data();
        execv(real.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const std::int64_t end = monotonic_ns();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    if (const char* log = std::getenv("TESSARO_CALL_LOG"); log != nullptr && *log != '\0') {
        std::string line =
            std::to_string(start) + ' ' + std::to_string(end) + ' ' + std::to_string(code) + ' ' + tool;
        for (int i = 1; i < argc; ++i) line += ' ' + std::string(argv[i]);
        line += '\n';
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size());
            close(fd);
        }
    }
    return code;
}
