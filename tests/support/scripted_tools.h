#pragma once
// Scripted, recording stand-ins for the host tools (tc, bpftool, mountpoint, mount,
// id).  While an instance lives, PATH names only its own directory, so no
// real tool can be reached by accident; every call of a stand-in appends
// one line "<tool> <arg> <arg> ..." to a shared log.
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

    // Installs `name`; `body` is shell code run after the call is logged
    // (for example "printf 'oops' >&2; exit 1").
    void add(std::string_view name, std::string_view body = "exit 0");

    // Every logged call so far, in order.
    std::vector<std::string> calls() const;

private:
    ScratchDir dir_;
    std::optional<std::string> saved_path_;
};

}  // namespace tessaro::testing_support
