// The state file against runs that end half-way or meet a changing host:
// whatever a run leaves installed, the next run must find in the state file
// and remove.  Each case runs the engine twice: a first run that goes wrong
// in its own way, then a run with no rules over the state the first one
// left.  The host's filters and XDP attachments are followed through both
// call logs; after the second run nothing of the engine's may be left.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

// What the engine has on the host: egress filters by (interface,
// preference) and interfaces with an XDP program.
struct HostObjects {
    std::set<std::pair<std::string, std::string>> filters;
    std::set<std::string> xdp;
};

// The word after `key` in `words`, or "".
std::string after(const std::vector<std::string>& words, const std::string& key) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == key) return words[i + 1];
    }
    return "";
}

// Plays a call log onto `host`: filter additions and deletions, XDP
// attachments and detaches (either mode).
void replay(const std::string& calls, HostObjects& host) {
    std::istringstream in(calls);
    for (std::string line; std::getline(in, line);) {
        std::istringstream line_in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(line_in), {}};
        if (words.size() < 3) continue;
        const std::string call = words[0] + " " + words[1] + " " + words[2];
        const std::string dev = after(words, "dev");
        if (call == "tc filter add") host.filters.insert({dev, after(words, "pref")});
        if (call == "tc filter del") host.filters.erase({dev, after(words, "pref")});
        if (call == "bpftool net attach") host.xdp.insert(dev);
        if (call == "bpftool net detach") host.xdp.erase(dev);
    }
}

std::string listed(const HostObjects& host) {
    std::string text;
    for (const auto& [iface, pref] : host.filters) text += "filter " + iface + " pref " + pref + "\n";
    for (const auto& iface : host.xdp) text += "xdp " + iface + "\n";
    return text;
}

// Rule 1 on every interface, rule 2 on eth0, over a host that planning sees
// with eth0 only; the previous run left rule 9 on eth0.
const std::string kPayload = R"({"version":1,"rules":[
 {"id":1,"label":"","family":"ipv4","protocol":"udp","match_port":53,"interface":"","destination_ip":"192.0.2.1","source_ip":"10.0.0.1","translate_ip":"","enabled":true},
 {"id":2,"label":"","family":"ipv4","protocol":"tcp","match_port":443,"interface":"eth0","destination_ip":"192.0.2.2","source_ip":"10.0.0.2","translate_ip":"","enabled":true}
]})";

// Shell for the stand-ins: the host gains eth1, the engine is killed, the
// runtime directory turns read-only.
const std::string kEth1Appears = "mkdir /sys/class/net/eth1 && echo 3 >/sys/class/net/eth1/ifindex";
const std::string kKillEngine = "kill -KILL $PPID";
const std::string kRuntimeReadOnly =
    std::string("mount --bind ") + kRuntime + " " + kRuntime + " && mount -o remount,ro,bind " + kRuntime;

struct LeftoverCase {
    const char* name;
    std::function<void(Case&)> arrange;
    std::string err;
    int status;
    std::optional<std::string> calls;  // the first run's whole log, where it matters
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverTest, NextRunRemovesEverythingTheFirstLeft) {
    const auto& p = GetParam();
    Case first = Case::launched(kPayload);
    first.with_interface("eth0", "2").with_state(state_text({{9, "eth0"}}));
    p.arrange(first);
    const auto got = run_case(first);
    if (!got) return;
    EXPECT_EQ(got->err, p.err);
    EXPECT_EQ(got->status, p.status);
    if (p.calls) {
        EXPECT_EQ(got->calls, *p.calls);
    }

    // The host before the first run holds what the previous state lists.
    HostObjects host{.filters = {{"eth0", "20018"}}, .xdp = {"eth0"}};
    replay(got->calls, host);

    Case next = Case::launched(R"({"version":1,"rules":[]})");
    next.with_interface("eth0", "2").with_interface("eth1", "3");
    if (got->state) next.with_state(*got->state);
    const auto after = run_case(next);
    if (!after) return;
    EXPECT_EQ(after->status, 0) << after->err;
    const std::string left_by_first = listed(host);
    replay(after->calls, host);
    EXPECT_EQ(listed(host), "") << "the first run left:\n"
                                << left_by_first << "its state file:\n"
                                << got->state.value_or("(none)\n");
}

const LeftoverCase kLeftoverCases[] = {
    // Nothing is touched when the state cannot be written ahead.
    {"state_cannot_be_saved_at_the_start",
     [](Case& c) { c.setup = kRuntimeReadOnly + "\n"; },
     "failed to write state: Read-only file system (os error 30)\n", 1, "id -u\n"},
    {"state_cannot_be_saved_at_the_end",
     [](Case& c) { c.with_tool({.call = "bpftool net attach", .status = "0", .run = kRuntimeReadOnly}); },
     "failed to write state: Read-only file system (os error 30)\n", 1, std::nullopt},
    {"killed_in_the_install_pass",
     [](Case& c) { c.with_tool({.call = "tc filter add dev eth0 egress protocol ip pref 20004", .status = "0", .run = kKillEngine}); },
     "", 128 + 9, std::nullopt},
    {"interface_appearing_after_planning",
     [](Case& c) { c.with_tool({.call = "bpftool net detach xdp dev eth0", .status = "0", .run = kEth1Appears}); },
     "", 0, std::nullopt},
    {"interface_appearing_after_planning_then_killed",
     [](Case& c) {
         c.with_tool({.call = "bpftool net detach xdp dev eth0", .status = "0", .run = kEth1Appears});
         c.with_tool({.call = "tc filter add dev eth1", .status = "0", .run = kKillEngine});
     },
     "", 128 + 9, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(WriteAhead, LeftoverTest, ::testing::ValuesIn(kLeftoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that gets to its end records exactly what it applied: the planned
// pairs and the interface that appeared after planning.
TEST(WriteAhead, CompletedRunRecordsTheInterfaceThatAppearedAfterPlanning) {
    Case c = Case::launched(kPayload);
    c.with_interface("eth0", "2").with_state(state_text({{9, "eth0"}}));
    c.with_tool({.call = "bpftool net detach xdp dev eth0", .status = "0", .run = kEth1Appears});
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->out, R"([{"id":1,"message":"active","ok":true},{"id":2,"message":"active","ok":true}])" "\n");
    EXPECT_EQ(got->state, state_text({{1, "eth0"}, {1, "eth1"}, {2, "eth0"}}));
}

}  // namespace
}  // namespace tessaro::blackbox
