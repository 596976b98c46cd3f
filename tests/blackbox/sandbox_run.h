#pragma once
// Black-box runs of the built engine: one case is the environment, input and
// host fixture a parent service would start it with; the sandbox script runs
// it in a private namespace with recording stand-ins for its tools, and the
// result is everything the run leaves behind that a parent service or an
// operator could see.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::blackbox {

// The launch token the default environment carries and the default key file
// holds.
inline constexpr const char* kToken = "s3cret-token";
inline constexpr const char* kRuntime = "/opt/tessaro/runtime";
inline constexpr const char* kKeyFile = "/opt/tessaro/runtime/.engine.key";
inline constexpr const char* kStateFile = "/opt/tessaro/runtime/source_ip_engine_state.json";
inline constexpr const char* kObject = "/opt/tessaro/bpf/xdp_ingress.o";
inline constexpr const char* kEgressObject = "/opt/tessaro/bpf/egress_csum.o";

// How the stand-in of a tool answers calls that start with `call` (words as in
// the call log, e.g. "tc filter add dev eth1").  `status` is an exit status
// or "KILL"; `out` and `err` are printf %b texts; `run` is shell the
// stand-in runs first, in the sandbox (one line; $PPID is the engine).
struct ToolRule {
    std::string call;
    std::string status = "1";
    std::string out;
    std::string err;
    std::string run;
};

// A second run of a program of the package, started while a case's run is
// under way: when a stand-in of the first run runs kStartSecondBlocked or
// kStartSecondOpen (see sandbox.sh).  It shares the stand-ins, their
// behaviour and their call log with the first.
struct SecondRun {
    std::vector<std::string> args{"apply"};
    std::vector<std::string> env{"TESSARO_INTERNAL_CALL=1", std::string("TESSARO_ENGINE_TOKEN=") + kToken};
    std::string stdin_text;
    std::string exe = "/opt/tessaro/bin/tessaro-bpf";
    // The built program installed at `exe`; empty: the first run's.
    std::string program;
};

// Shell for a stand-in's rule: lets the second run in and returns once the
// kernel lists it waiting for a lock, or once it has ended.
inline constexpr const char* kStartSecondBlocked = "\"$work/start_second\" blocked";
// The same, returning once the second run has the runtime directory open
// (a reader that tries the lock without blocking), or has ended.
inline constexpr const char* kStartSecondOpen = "\"$work/start_second\" open";

struct Case {
    std::vector<std::string> args{"apply"};
    std::vector<std::string> env{"TESSARO_INTERNAL_CALL=1", std::string("TESSARO_ENGINE_TOKEN=") + kToken};
    std::string stdin_text;
    // Files placed in the sandbox before the run, by absolute path below /opt,
    // /sys/class/net or /sys/fs/bpf.
    std::map<std::string, std::string> files;
    std::vector<ToolRule> tools;
    std::vector<std::string> missing_tools;
    // Shell run inside the sandbox before the engine ($RUNTIME and $EXE set).
    std::string setup;
    std::string exe = "/opt/tessaro/bin/tessaro-bpf";
    // The built program installed at `exe`; empty: the engine.
    std::string program;
    // The engine's address-space limit in KiB (0: none).  Cases with a limit
    // skip in sanitizer builds, whose shadow memory needs far more.
    long memory_limit_kib = 0;
    // "files", "unread_output" or "nonblocking" (see sandbox.sh).
    std::string streams = "files";
    // The program's file creation mask, e.g. "077" (empty: the sandbox's).
    std::string umask;
    // Files to bring back after the run, by absolute path in the sandbox.
    std::vector<std::string> collect;
    std::optional<SecondRun> second;

    // A host with the key file, both BPF objects and no interfaces.
    static Case launched(std::string payload);
    Case& with_interface(const std::string& name, const std::string& ifindex);
    Case& with_state(const std::string& state);
    Case& with_tool(ToolRule rule);
};

// What a run leaves: the engine's outputs, the tool calls, the state file
// (nullopt when there is no regular file), and the tree under /sys/fs/bpf
// (one path a line, sorted: "tessaro/" for a directory, "tessaro/xdp_ingress_prog"
// for a file, "tessaro -> /target" for a symbolic link).
struct Outcome {
    std::string out;
    std::string err;
    int status = 0;
    std::string calls;
    std::optional<std::string> state;
    std::string bpffs;
    // The files of `Case::collect` that are regular files afterwards, by
    // path; and every entry of their directories, one a line, sorted:
    // "<path> <octal mode> <type: f, d, l...>".
    std::map<std::string, std::string> collected;
    std::string collected_dirs;
    // The second run's own outputs, when it started (its tool calls are in
    // `calls`, among the first run's).
    struct Ended {
        std::string out;
        std::string err;
        int status = 0;
    };
    std::optional<Ended> second;
};

// Runs the case; when the sandbox cannot be had here, marks the test as
// skipped and returns nullopt.  Also checks that the runtime directory gains
// no file but the state file.
std::optional<Outcome> run_case(const Case& c);

// Runs the case and compares every part of the outcome.
void expect_run(const Case& c, const Outcome& expected);

// The state file text for (rule id, interface) pairs, in the order given.
std::string state_text(const std::vector<std::pair<long long, std::string>>& applied);

// The call-log lines of the sweep for (interface, preference) pairs, in the
// order given: the clsact qdisc, then the deletion of the filter at that
// preference.
std::string sweep_calls(const std::vector<std::pair<std::string, std::string>>& pairs);

// The call-log lines detaching the XDP program from each interface, in the
// order given: driver mode, then generic.
std::string detach_calls(const std::vector<std::string>& interfaces);

// The call-log lines loading the egress filters' checksum action from
// `object`: the BPF filesystem check, then the load that pins it.
std::string action_load_calls(const std::string& object = kEgressObject);

// The words that end every egress filter, after the rewritten source: the
// checksum action, then csum.
inline constexpr const char* kFilterTail =
    "pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp";

// The pin directory as a successful load leaves it.
inline constexpr const char* kLoadedPins =
    "tessaro/\ntessaro/maps/\ntessaro/maps/ingress_rules\ntessaro/xdp_ingress_prog\n";

}  // namespace tessaro::blackbox
