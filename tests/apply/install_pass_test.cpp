#include "apply/install_pass.h"

#include <gtest/gtest.h>

#include "host/interfaces.h"
#include "support/fake_host.h"
#include "support/net_dir.h"
#include "support/recorded_outcomes.h"
#include "support/scratch_dir.h"
#include "support/scripted_tools.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeHost;
using testing_support::make_net_dir;
using testing_support::on_call;
using testing_support::Recorded;
using testing_support::recorded;
using testing_support::ScratchDir;
using testing_support::ScriptedTools;
using Texts = std::vector<std::string>;

RuleInput rule(std::int64_t id, std::string_view interface) {
    RuleInput r;
    r.id = id;
    r.family = "ipv4";
    r.protocol = "tcp";
    r.match_port = 443;
    r.interface = interface;
    r.destination_ip = "198.51.100.7";
    r.source_ip = "10.0.0.5";
    r.enabled = true;
    return r;
}

std::string qdisc(const std::string& iface) { return "tc qdisc replace dev " + iface + " clsact"; }

class InstallPass : public ::testing::Test {
protected:
    InstallPass() {
        tools.add("tc");
        tools.add("bpftool");
        tools.add("mountpoint");
        scratch.write("opt/tessaro/bpf/egress_csum.o", "");
    }

    // The host's paths, with the interfaces of `net` and the checksum
    // action's object installed beside the engine.
    HostPaths paths(const fs::path& net) const {
        HostPaths with_net = host.paths;
        with_net.net_dir = net;
        return with_net;
    }

    // Checking the BPF filesystem and loading the checksum action.
    Texts action_load() const {
        return {"mountpoint -q " + (scratch / "bpffs").string(),
                "bpftool prog load " + (scratch / "opt/tessaro/bpf/egress_csum.o").string() + " " +
                    (scratch / "bpffs/tessaro/egress_csum_prog").string() + " type action"};
    }

    std::string filter(const std::string& iface, const std::string& pref) const {
        return "tc filter add dev " + iface + " egress protocol ip pref " + pref +
               " flower dst_ip 198.51.100.7 ip_proto tcp dst_port 443 action pedit ex munge ip src "
               "set 10.0.0.5 pipe bpf object-pinned " + (scratch / "bpffs/tessaro/egress_csum_prog").string() +
               " pipe csum ip and tcp and udp";
    }

    static Texts join(std::initializer_list<Texts> parts) {
        Texts all;
        for (const Texts& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    std::string message(std::int64_t id) const { return std::string(rule_outcome(outcomes, id).message); }
    bool ok(std::int64_t id) const { return rule_outcome(outcomes, id).ok; }

    FakeHost host;
    const ScratchDir& scratch = host.tmp;
    ScriptedTools tools;
    Outcomes outcomes;
    WriteAhead ahead{.state_path = scratch.path() / "state.json", .recorded = {}, .applied = {}};
};

TEST_F(InstallPass, ActiveRuleRunsClsactThenFilterPerInterfaceInOrder) {
    const fs::path net = make_net_dir(scratch.path(), {{"eth1", 7}, {"eth0", 3}, {"lo", 1}});
    auto plan = install_pass({rule(1, " ")}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();

    EXPECT_EQ(tools.calls(), join({{qdisc("eth0")}, action_load(),
                                   {filter("eth0", "20002"), qdisc("eth1"), filter("eth1", "20002")}}));
    EXPECT_EQ(plan->entries, (std::vector<IngressEntry>{{3, {10, 0, 0, 5}, {198, 51, 100, 7}, 443, 6},
                                                        {7, {10, 0, 0, 5}, {198, 51, 100, 7}, 443, 6}}));
    EXPECT_EQ(plan->interfaces, (std::set<std::string>{"eth0", "eth1"}));
    EXPECT_TRUE(ok(1));
    EXPECT_EQ(message(1), "active");
}

TEST_F(InstallPass, FilterFailureOnOneInterfaceAndIngressFailureOnAnother) {
    // eth1 has no ifindex file: its entry fails after its filter succeeded.
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}, {"eth1", 0}});
    tools.add("tc", on_call("filter add dev eth0", 2, "Error: Unknown filter \"flower\".\n"));
    auto plan = install_pass({rule(4, "")}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();

    const auto ifindex_error = read_ifindex("eth1", net);
    ASSERT_FALSE(ifindex_error);
    EXPECT_FALSE(ok(4));
    EXPECT_EQ(message(4), "eth0 egress: Error: Unknown filter \"flower\". | eth1 ingress-xdp: " + ifindex_error.error());
    // The failed filter does not keep eth0's entry out of the plan.
    ASSERT_EQ(plan->entries.size(), 1u);
    EXPECT_EQ(plan->entries[0].ifindex, 3u);
    EXPECT_EQ(plan->interfaces, (std::set<std::string>{"eth0"}));
}

TEST_F(InstallPass, FailingClsactSkipsTheInterfaceAltogether) {
    // eth0 has no ifindex file, so any attempt at its entry would show up
    // as an ingress-xdp message.
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 0}, {"eth1", 5}});
    tools.add("tc", on_call("qdisc replace dev eth0", 2));
    auto plan = install_pass({rule(2, "")}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();

    EXPECT_EQ(tools.calls(), join({{qdisc("eth0"), qdisc("eth1")}, action_load(), {filter("eth1", "20004")}}));
    EXPECT_EQ(message(2), "eth0: tc qdisc replace failed");
    EXPECT_FALSE(ok(2));
    EXPECT_EQ(plan->interfaces, (std::set<std::string>{"eth1"}));
}

TEST_F(InstallPass, EmptyToolMessageLeavesNothingAfterTheContext) {
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}});
    tools.add("tc", on_call("filter add dev eth0", 1, " \n\t", "complaint on stdout only\n"));
    auto plan = install_pass({rule(1, "eth0")}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(message(1), "eth0 egress: ");
    EXPECT_EQ(plan->entries.size(), 1u);
}

TEST_F(InstallPass, AddressesAreCheckedPerInterface) {
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}, {"eth1", 4}, {"eth2", 5}});
    RuleInput bad_source = rule(1, "");
    bad_source.source_ip = "10.0.0.01";
    RuleInput bad_rewrite = rule(2, "");
    bad_rewrite.translate_ip = " 1.2.3 ";
    auto plan = install_pass({bad_source, bad_rewrite}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();

    EXPECT_EQ(message(1), "eth0 ingress-xdp: invalid source ip '10.0.0.01' | "
                          "eth1 ingress-xdp: invalid source ip '10.0.0.01' | "
                          "eth2 ingress-xdp: invalid source ip '10.0.0.01'");
    EXPECT_EQ(message(2), "eth0 ingress-xdp: invalid rewrite ip '1.2.3' | "
                          "eth1 ingress-xdp: invalid rewrite ip '1.2.3' | "
                          "eth2 ingress-xdp: invalid rewrite ip '1.2.3'");
    EXPECT_TRUE(plan->entries.empty());
    EXPECT_TRUE(plan->interfaces.empty());
    // The filters were installed all the same.
    EXPECT_EQ(tools.calls().size(), 2u + 12u);
}

TEST_F(InstallPass, UnsupportedProtocolFailsBothSidesWithoutRunningTheFilter) {
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}});
    RuleInput sctp = rule(3, "eth0");
    sctp.protocol = "SCTP";
    auto plan = install_pass({sctp}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(message(3), "eth0 egress: unsupported protocol 'sctp' | eth0 ingress-xdp: unsupported protocol 'sctp'");
    // No filter is added, so the checksum action is not loaded either.
    EXPECT_EQ(tools.calls(), Texts{qdisc("eth0")});
}

TEST_F(InstallPass, TwoRulesOnOneInterfaceGiveTwoEntriesAndOneName) {
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}});
    RuleInput second = rule(9, "eth0");
    second.translate_ip = "192.0.2.9";
    auto plan = install_pass({rule(8, "eth0"), second}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->entries.size(), 2u);
    EXPECT_EQ(plan->entries[0].rewrite, (Ipv4{198, 51, 100, 7}));
    EXPECT_EQ(plan->entries[1].rewrite, (Ipv4{192, 0, 2, 9}));
    EXPECT_EQ(plan->interfaces, (std::set<std::string>{"eth0"}));
    EXPECT_EQ(message(8), "active");
    EXPECT_EQ(message(9), "active");
}

TEST_F(InstallPass, IneligibleRulesAndRulesWithoutInterfacesAreLeftAlone) {
    const fs::path net = make_net_dir(scratch.path(), {{"lo", 1}});
    RuleInput disabled = rule(1, "eth0");
    disabled.enabled = false;
    RuleInput ipv6 = rule(2, "eth0");
    ipv6.family = "ipv6";
    RuleInput nowhere = rule(3, "");  // only lo on the host
    auto plan = install_pass({disabled, ipv6, nowhere}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_TRUE(recorded(outcomes).empty());
}

TEST_F(InstallPass, FailingInterfaceListingEndsThePassWithItsMessage) {
    const fs::path net = scratch.path() / "no-such-net";
    const auto listing = list_interfaces("", net);
    ASSERT_FALSE(listing);

    // The first rule names its interface and needs no listing; the second
    // lists the host's interfaces; the third is never reached.
    auto plan = install_pass({rule(1, "eth0"), rule(2, ""), rule(3, "eth9")}, outcomes, paths(net), ahead);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), listing.error());
    EXPECT_EQ(tools.calls(), join({{qdisc("eth0")}, action_load(), {filter("eth0", "20002")}}));
    // Only the first rule got as far as an outcome.
    const std::vector<Recorded> rows = recorded(outcomes);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1);
}

// The action is loaded once per run, before the first filter; when that
// fails, no filter is added and every interface of every rule reports it as
// its egress failure, while the ingress entries are still built.
TEST_F(InstallPass, ChecksumActionLoadsOnceAndItsFailureIsEveryFiltersEgressMessage) {
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}, {"eth1", 4}});
    tools.add("bpftool", on_call("prog load", 255, "libbpf: prog 'egress_csum': failed to load\nError: failed\n"));
    auto plan = install_pass({rule(1, ""), rule(2, "eth1")}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();

    EXPECT_EQ(tools.calls(), join({{qdisc("eth0")}, action_load(), {qdisc("eth1"), qdisc("eth1")}}));
    const std::string failure = "checksum action: libbpf: prog 'egress_csum': failed to load\nError: failed";
    EXPECT_EQ(message(1), "eth0 egress: " + failure + " | eth1 egress: " + failure);
    EXPECT_EQ(message(2), "eth1 egress: " + failure);
    EXPECT_FALSE(ok(1));
    EXPECT_EQ(plan->entries.size(), 3u);
}

TEST_F(InstallPass, PairsTheStateFileLacksAreSavedThereBeforeTheyAreTouched) {
    // Planning saw only eth0; eth1 appeared since.
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}, {"eth1", 4}});
    ahead.recorded = {{1, "eth0"}, {5, "eth9"}};
    ahead.applied = {{1, "eth0"}};
    auto plan = install_pass({rule(1, "")}, outcomes, paths(net), ahead);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(ahead.recorded, (DesiredSet{{1, "eth0"}, {1, "eth1"}, {5, "eth9"}}));
    EXPECT_EQ(ahead.applied, (DesiredSet{{1, "eth0"}, {1, "eth1"}}));
    EXPECT_EQ(testing_support::read_bytes(ahead.state_path),
              encode_engine_state({{1, "eth0"}, {1, "eth1"}, {5, "eth9"}}));
}

TEST_F(InstallPass, FailingSaveEndsThePassBeforeTheNewPairIsTouched) {
    const fs::path net = make_net_dir(scratch.path(), {{"eth0", 3}, {"eth1", 4}});
    ahead.recorded = {{1, "eth0"}};
    fs::create_directory(ahead.state_path);  // cannot be replaced by a file
    auto plan = install_pass({rule(1, "")}, outcomes, paths(net), ahead);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "failed to write state: Is a directory (os error 21)");
    EXPECT_EQ(tools.calls(), join({{qdisc("eth0")}, action_load(), {filter("eth0", "20002")}}));
    EXPECT_EQ(ahead.recorded, (DesiredSet{{1, "eth0"}}));
}

}  // namespace
}  // namespace tessaro
