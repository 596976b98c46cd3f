#pragma once
// The hosts of the tessaro-status black-box cases: the moments of
// tests/status/fixtures (real tc and bpftool output after a real apply and
// after deliberate drift), replayed by the sandbox's stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../tool_releases.h"
#include "sandbox_run.h"

namespace tessaro::blackbox {

inline const std::string kFixtures = TESSARO_STATUS_FIXTURES;

inline std::string fixture(const std::string& name) {
    std::ifstream file(kFixtures + "/" + name, std::ios::binary);
    if (!file) ADD_FAILURE() << "missing fixture " << name;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The stand-in prints its output with printf %b, one rule a line.
inline std::string printf_b_text(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text;
}

inline ToolRule replay(const std::string& call, const std::string& name, std::string status = "0") {
    return {.call = call, .status = std::move(status), .out = printf_b_text(fixture(name))};
}

inline const std::string kQdisc = "tc -j qdisc show";
inline const std::string kFilters0 = "tc -s -j filter show dev eth0 egress";
inline const std::string kFilters1 = "tc -s -j filter show dev eth1 egress";
inline const std::string kProg = "bpftool -j prog show pinned /sys/fs/bpf/tessaro/xdp_ingress_prog";
inline const std::string kNet = "bpftool -j net show";
inline const std::string kRules = "bpftool -j map dump pinned /sys/fs/bpf/tessaro/maps/ingress_rules";
inline const std::string kHits = "bpftool -j map dump pinned /sys/fs/bpf/tessaro/maps/ingress_hits";
inline const std::string kPins =
    "tessaro/\ntessaro/maps/\ntessaro/maps/ingress_hits\ntessaro/maps/ingress_rules\ntessaro/xdp_ingress_prog\n";

using testing_support::kToolReleases;
using testing_support::release_name;
using testing_support::ToolRelease;

// The host of the fixture folder `moment` ("applied", "drifted", "shared")
// of `release`: its interfaces, pins and state file, and stand-ins
// replaying its tools (eth1's filters where the moment has them).
inline Case host_at(const std::string& release, const std::string& moment, const std::string& eth1_ifindex) {
    Case c;
    c.program = TESSARO_STATUS;
    c.exe = "/opt/tessaro/bin/tessaro-status";
    c.args = {};
    c.env = {};  // an operator's shell: no launch marker, no token
    c.with_interface("lo", "1").with_interface("eth0", "2").with_interface("eth1", eth1_ifindex);
    const std::string folder = release + "/" + moment;
    c.with_state(fixture(folder + "/state.json"));
    for (const char* pin : {"xdp_ingress_prog", "maps/ingress_rules", "maps/ingress_hits"}) {
        c.files[std::string("/sys/fs/bpf/tessaro/") + pin] = "";
    }
    c.with_tool(replay(kQdisc, folder + "/tc-qdisc.json"))
        .with_tool(replay(kFilters0, folder + "/tc-filter-eth0.json"))
        .with_tool(replay(kProg, folder + "/bpftool-prog.json"))
        .with_tool(replay(kNet, folder + "/bpftool-net.json"))
        .with_tool(replay(kRules, folder + "/bpftool-rules.json"))
        .with_tool(replay(kHits, folder + "/bpftool-hits.json"));
    if (std::filesystem::exists(kFixtures + "/" + folder + "/tc-filter-eth1.json")) {
        c.with_tool(replay(kFilters1, folder + "/tc-filter-eth1.json"));
    }
    return c;
}

// The cases that are not about the tools' output use the first release's.
inline Case applied(const std::string& release = kToolReleases[0].name) { return host_at(release, "applied", "3"); }
inline Case drifted(const std::string& release = kToolReleases[0].name) { return host_at(release, "drifted", "4"); }
// After the drift, the rules applied again with rule 4 beside rule 1: the
// same source, protocol and port on eth0 (eth1 as it was created again).
inline Case shared(const std::string& release = kToolReleases[0].name) { return host_at(release, "shared", "4"); }

// What bpftool prints when a user without rights dumps a map.
inline const std::string kBpftoolNotRoot = kToolReleases[0].name + "/bpftool-not-root.json";

inline std::string lines(std::initializer_list<std::string> calls) {
    std::string text;
    for (const auto& call : calls) text += call + "\n";
    return text;
}

inline const std::string kAppliedCalls = lines({kQdisc, kFilters0, kFilters1, kProg, kNet, kRules, kHits});
inline const std::string kDriftedCalls = lines({kQdisc, kFilters0, kProg, kNet, kRules, kHits});
inline const std::string kState = "/opt/tessaro/runtime/source_ip_engine_state.json";

inline void expect_status(const Case& c, const std::string& out, int status, const std::string& calls,
                   const std::string& err = "") {
    auto state = c.files.find(kStateFile);
    expect_run(c, {.out = out,
                   .err = err,
                   .status = status,
                   .calls = calls,
                   .state = state == c.files.end() ? std::nullopt : std::optional(state->second),
                   .bpffs = c.files.contains("/sys/fs/bpf/tessaro/xdp_ingress_prog") ? kPins : ""});
}

}  // namespace tessaro::blackbox
