// tessaro-bpf: started by the parent service as `tessaro-bpf apply`, with the
// launch marker and token in its environment and the rule set on standard
// input.  The one place where a failure ends the process.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "apply/apply_run.h"
#include "host/runtime_dir.h"
#include "main/caller_check.h"

namespace {

tessaro::Status dispatch(int argc, char** argv, const tessaro::HostPaths& paths) {
    if (auto caller = tessaro::verify_caller(tessaro::take_process_environment(), paths); !caller) {
        return caller;
    }
    if (argc < 2 || std::strcmp(argv[1], "apply") != 0) {
        return tessaro::fail("unsupported action");
    }
    return tessaro::apply_run(paths, tessaro::runtime_dir(paths), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
    // A parent that closes its end of standard output early gets the failed
    // report as an error line, not a silent death by signal.  Tools start
    // with the default action again (the tool runner resets it).
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const tessaro::HostPaths paths = tessaro::real_host_paths();
        if (auto result = dispatch(argc, argv, paths); !result) {
            std::string line = result.error() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return 1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Memory ran out somewhere (a payload too large for this host): one
    // line, written without allocating, and the usual failure status.
    static constexpr char kOutOfMemory[] = "out of memory\n";
    (void)!::write(STDERR_FILENO, kOutOfMemory, sizeof kOutOfMemory - 1);
    return 1;
}
