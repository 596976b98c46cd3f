#include "apply/sweep.h"

#include <gtest/gtest.h>

#include "egress/egress_pref.h"
#include "support/scripted_tools.h"

namespace tessaro {
namespace {

using testing_support::ScriptedTools;
using Calls = std::vector<std::string>;

Calls deletion(const std::string& iface, std::int64_t rule_id) {
    return {"tc qdisc replace dev " + iface + " clsact",
            "tc filter del dev " + iface + " egress protocol ip pref " + std::to_string(egress_pref(rule_id)) +
                " flower"};
}

Calls detaches(const std::string& iface) {
    return {"bpftool net detach xdpdrv dev " + iface, "bpftool net detach xdp dev " + iface};
}

Calls concat(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Sweep : ::testing::Test {
    ScriptedTools tools;
    void SetUp() override {
        tools.add("tc");
        tools.add("bpftool");
    }
};

TEST_F(Sweep, AllDeletionsInPairOrderThenDetachesInNameOrder) {
    const std::vector<AppliedRuleRef> previous{{5, "eth0"}};
    const DesiredSet desired{{2, "eth1"}, {5, "eth0"}};
    sweep_entries(previous, desired);
    EXPECT_EQ(tools.calls(), concat({deletion("eth1", 2), deletion("eth0", 5), detaches("eth0"), detaches("eth1")}));
}

TEST_F(Sweep, UnionWithoutDuplicatesOrderedBySignedIdThenName) {
    const std::vector<AppliedRuleRef> previous{{7, "eth0"}, {-3, "eth1"}, {7, "eth0"}, {7, "eth"}};
    const DesiredSet desired{{7, "eth0"}, {0, "lo2"}};
    sweep_entries(previous, desired);
    EXPECT_EQ(tools.calls(), concat({deletion("eth1", -3), deletion("lo2", 0), deletion("eth", 7), deletion("eth0", 7),
                                     detaches("eth"), detaches("eth0"), detaches("eth1"), detaches("lo2")}));
}

TEST_F(Sweep, NothingToSweepRunsNothing) {
    sweep_entries({}, {});
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Sweep, FailingToolsDoNotStopTheSweep) {
    tools.add("tc", "echo 'Cannot find device' >&2; exit 1");
    tools.add("bpftool", "kill -9 $$");
    sweep_entries({{1, "gone"}, {2, "gone"}}, {});
    EXPECT_EQ(tools.calls(), concat({deletion("gone", 1), deletion("gone", 2), detaches("gone")}));
}

}  // namespace
}  // namespace tessaro
