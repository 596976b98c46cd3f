// tessaro-status started while an apply run is under way: it waits a few
// seconds for the run to end, then reads the state the run left; when the
// run goes on longer, it says so and exits 2 without reading anything.
#include <gtest/gtest.h>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

const std::string kState = "/opt/tessaro/runtime/source_ip_engine_state.json";
const std::string kQdisc = "tc -j qdisc show";
const std::string kNet = "bpftool -j net show";

// An apply run with no rules over a state that left rule 5 on eth0, and
// what a host without any of the engine's objects shows tessaro-status.
Case apply_removing_rule_5() {
    Case c = Case::launched(R"({"version":1,"rules":[]})");
    c.with_interface("lo", "1").with_interface("eth0", "2").with_state(state_text({{5, "eth0"}}));
    c.with_tool({.call = kQdisc, .status = "0", .out = "[]\\n"});
    c.with_tool({.call = kNet, .status = "0", .out = R"([{"xdp":[],"tc":[],"flow_dissector":[]}]\n)"});
    return c;
}

const std::string kApplyCalls =
    "id -u\n" + sweep_calls({{"eth0", "20010"}}) + detach_calls({"eth0"});

// The apply run's last tool call lets tessaro-status in.
Case status_during(const std::string& call, const char* start) {
    Case c = apply_removing_rule_5();
    c.tools.insert(c.tools.begin(), ToolRule{.call = call, .status = "0", .run = start});
    c.second = SecondRun{.args = {}, .env = {}, .exe = "/opt/tessaro/bin/tessaro-status", .program = TESSARO_STATUS};
    return c;
}

TEST(StatusLock, ReadsTheStateAnApplyRunLeftOnceItHasEnded) {
    // Started at the run's last tool call: it waits for the run to save the
    // empty state, which has no pair of rule 5 left.
    const auto got = run_case(status_during("bpftool net detach xdp dev eth0", kStartSecondOpen));
    if (!got) return;
    EXPECT_EQ(got->out, "[]\n");
    EXPECT_EQ(got->status, 0) << got->err;
    ASSERT_TRUE(got->second.has_value());
    EXPECT_EQ(got->second->err, "");
    EXPECT_EQ(got->second->out, "state " + kState + ": 0 pairs\n\nthe host matches the state\n");
    EXPECT_EQ(got->second->status, 0);
    EXPECT_EQ(got->calls, kApplyCalls + kQdisc + "\n" + kNet + "\n");
    EXPECT_EQ(got->state, state_text({}));
}

TEST(StatusLock, SaysAnApplyRunIsUnderWayWhenItGoesOnTooLong) {
    // Started at the run's first tool call, which waits for it to end.
    const auto got = run_case(status_during("tc qdisc replace dev eth0 clsact", kStartSecondBlocked));
    if (!got) return;
    EXPECT_EQ(got->out, "[]\n");
    EXPECT_EQ(got->status, 0) << got->err;
    ASSERT_TRUE(got->second.has_value());
    EXPECT_EQ(got->second->err,
              "tessaro-status: an apply run is under way: it still holds the lock on /opt/tessaro/runtime after 5 s\n");
    EXPECT_EQ(got->second->out, "");
    EXPECT_EQ(got->second->status, 2);
    EXPECT_EQ(got->calls, kApplyCalls) << "tessaro-status read the host";
    EXPECT_EQ(got->state, state_text({}));
}

}  // namespace
}  // namespace tessaro::blackbox
