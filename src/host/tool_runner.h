#pragma once
// The one way the engine starts external tools (tc, bpftool, mountpoint,
// mount, id).  Programs are bare names searched on PATH; each argument is
// one argv element, no shell involved.  One child at a time, always waited
// for.
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace tessaro {

using Args = std::vector<std::string>;

struct ToolOutput {
    int status = 0;   // raw wait status as returned by waitpid
    std::string out;  // every byte of the child's standard output
    std::string err;  // every byte of the child's standard error
};

// True only for a child that exited normally with code 0.
bool exit_ok(int wait_status);

// Status-only run: the child inherits the engine's standard streams.
// Returns the raw wait status, or the start error as system error text
// ("No such file or directory (os error 2)"; an argument holding a NUL byte
// is refused with "argument contains a NUL byte").
Result<int> run_status(std::string_view program, const Args& args);

// Captured run: standard input on /dev/null, standard output and standard
// error read whole (both drained together).  Start errors as for run_status.
Result<ToolOutput> run_captured(std::string_view program, const Args& args);

// The trimmed, lossily decoded standard error; with `allow_stdout_fallback`
// and an empty result, the same of standard output.
std::string tool_message(const ToolOutput& output, bool allow_stdout_fallback);

// Runs bpftool captured: success on exit 0; "failed to execute bpftool: "
// + start error; otherwise tool_message with fallback, no prefix.
Status run_bpftool(const Args& args);

}  // namespace tessaro
