#pragma once
// Scripted, recording stand-ins for the host tools (tc, bpftool, mountpoint, mount,
// id).  While an instance lives, PATH names only its own directory, so no
// real tool can be reached by accident; every call of a stand-in appends
// one line "<tool> <arg> <arg> ..." to a shared log.  PATH is restored when
// the instance goes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_dir.h"

namespace tessaro::testing_support {

class ScriptedTools {
public:
    ScriptedTools();
    ~ScriptedTools();
    ScriptedTools(const ScriptedTools&) = delete;
    ScriptedTools& operator=(const ScriptedTools&) = delete;

    // Installs `name` (again, replacing an earlier script but keeping the
    // log); `body` is shell code run after the call is logged (for example
    // "printf 'oops' >&2; exit 1", or on_call(...)).
    void add(std::string_view name, std::string_view body = "exit 0");

    // Every logged call so far, in order.
    std::vector<std::string> calls() const;

private:
    ScratchDir dir_;
    std::optional<std::string> saved_path_;
};

// Shell code for ScriptedTools::add: a call whose arguments are `args` or
// start with `args` and a space writes `out` to standard output and `err` to
// standard error and exits with `code`; any other call falls through.
// on_call("filter add dev eth0", 2, "Error: ...\n") answers
// "tc filter add dev eth0 egress ...".  Several can be joined with +.
std::string on_call(std::string_view args, int code, std::string_view err = "", std::string_view out = "");

}  // namespace tessaro::testing_support
