// tessaro-status: shows an operator what tessaro-bpf last applied on this
// host and where the host has drifted from it.  Read only; needs no launch
// token.  The rights it needs are those to read the state file and the
// pinned BPF objects: in practice, root.
#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "status/status_run.h"

int main(int argc, char** argv) {
    try {
        const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        return tessaro::status_run(tessaro::real_host_paths(), args);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    static constexpr char kOutOfMemory[] = "tessaro-status: out of memory\n";
    (void)!::write(STDERR_FILENO, kOutOfMemory, sizeof kOutOfMemory - 1);
    return tessaro::kStatusUnknown;
}
