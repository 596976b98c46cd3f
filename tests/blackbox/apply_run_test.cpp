// Whole apply runs on a fixture host: what the engine asks of tc and
// bpftool, in which order, what it reports, and what it remembers in the
// state file for the next run.
#include <gtest/gtest.h>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

const std::string kEmptyState = "{\n  \"applied\": []\n}";

// Five rules over a host with two usable interfaces among excluded ones:
// one on every interface, one named with blanks around it, one disabled,
// one IPv6 and one ICMP rule with a negative id on eth0.
const std::string kFirstPayload = R"({"version":1,"rules":[
 {"id":1,"label":"web","family":"ipv4","protocol":"tcp","match_port":443,"interface":"","destination_ip":"192.0.2.10","source_ip":"10.0.0.5","translate_ip":"","enabled":true},
 {"id":2,"label":"dns","family":"IPv4","protocol":" UDP ","match_port":53,"interface":" eth1 ","destination_ip":"198.51.100.7","source_ip":" 10.0.0.6","translate_ip":"203.0.113.9","enabled":true},
 {"id":3,"label":"off","family":"ipv4","protocol":"tcp","match_port":22,"interface":"eth0","destination_ip":"192.0.2.1","source_ip":"10.0.0.7","translate_ip":"","enabled":false},
 {"id":4,"label":"v6","family":"ipv6","protocol":"tcp","match_port":80,"interface":"","destination_ip":"2001:db8::1","source_ip":"2001:db8::2","translate_ip":"","enabled":true},
 {"id":-5,"label":"ping","family":"ipv4","protocol":"icmp","match_port":53,"interface":"eth0","destination_ip":"192.0.2.20","source_ip":"10.0.0.8","translate_ip":"","enabled":true}
]})";

Case first_run_host() {
    Case c = Case::launched(kFirstPayload);
    c.with_interface("eth0", "2").with_interface("eth1", "3").with_interface("lo", "1");
    c.with_interface("veth7", "9").with_interface("docker0", "5").with_interface("br-3f2a", "6");
    c.with_interface("ifb0", "8");
    return c;
}

TEST(ApplyRun, FirstRunInstallsEveryRuleOnItsInterfaces) {
    expect_run(first_run_host(), {
        .out = R"([{"id":1,"message":"active","ok":true},{"id":2,"message":"active","ok":true},)"
               R"({"id":3,"message":"disabled","ok":false},{"id":4,"message":"only ipv4 is supported","ok":false},)"
               R"({"id":-5,"message":"active","ok":true}])"
               "\n",
        .status = 0,
        .calls = "id -u\n" +
                 sweep_calls({{"eth0", "43542"}, {"eth0", "20002"}, {"eth1", "20002"}, {"eth1", "20004"}}) +
                 detach_calls({"eth0", "eth1"}) + R"(tc qdisc replace dev eth0 clsact
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/egress_csum.o /sys/fs/bpf/tessaro/egress_csum_prog type action
tc filter add dev eth0 egress protocol ip pref 20002 flower dst_ip 192.0.2.10 ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
tc qdisc replace dev eth1 clsact
tc filter add dev eth1 egress protocol ip pref 20002 flower dst_ip 192.0.2.10 ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
tc qdisc replace dev eth1 clsact
tc filter add dev eth1 egress protocol ip pref 20004 flower dst_ip 198.51.100.7 ip_proto udp dst_port 53 action pedit ex munge ip src set 10.0.0.6 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
tc qdisc replace dev eth0 clsact
tc filter add dev eth0 egress protocol ip pref 43542 flower dst_ip 192.0.2.20 ip_proto icmp action pedit ex munge ip src set 10.0.0.8 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 0a any
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 03 00 00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 0a any
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 03 00 00 00 0a 00 00 06 11 00 35 00 value hex cb 00 71 09 any
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 08 01 00 00 00 value hex c0 00 02 14 any
bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite
bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth1 overwrite
)",
        .state = R"({
  "applied": [
    {
      "rule_id": -5,
      "interface": "eth0"
    },
    {
      "rule_id": 1,
      "interface": "eth0"
    },
    {
      "rule_id": 1,
      "interface": "eth1"
    },
    {
      "rule_id": 2,
      "interface": "eth1"
    }
  ]
})",
        .bpffs = kLoadedPins,
    });
}

// The next run after the first: rule 1 moved to eth1, rule 2 dropped, and
// rule 9 of an older run sat on eth2, which has gone since.  Everything the
// previous state names is swept with the new set; the old pins go; tc's
// complaints about eth2 reach standard error only through the inherited
// streams of the qdisc command, and the run still succeeds.
TEST(ApplyRun, NextRunSweepsPreviousAndDesiredPairs) {
    Case c = Case::launched(R"({"version":1,"rules":[
 {"id":1,"label":"web","family":"ipv4","protocol":"tcp","match_port":443,"interface":"eth1","destination_ip":"192.0.2.10","source_ip":"10.0.0.5","translate_ip":"","enabled":true}
]})");
    c.with_interface("eth0", "2").with_interface("eth1", "3");
    c.with_state(state_text({{1, "eth0"}, {1, "eth1"}, {2, "eth1"}, {9, "eth2"}}));
    c.files["/sys/fs/bpf/tessaro/xdp_ingress_prog"] = "";
    c.files["/sys/fs/bpf/tessaro/maps/ingress_rules"] = "";
    c.files["/sys/fs/bpf/tessaro/maps/stale_map"] = "";
    c.with_tool({.call = "tc qdisc replace dev eth2", .status = "2", .err = "Cannot find device \"eth2\"\\n"});
    c.with_tool({.call = "tc filter del dev eth2", .status = "1", .out = "captured\\n", .err = "captured\\n"});
    c.with_tool({.call = "bpftool net detach xdpdrv dev eth2", .status = "255", .err = "captured\\n"});
    c.with_tool({.call = "bpftool net detach xdp dev eth2", .status = "KILL"});
    expect_run(c, {
        .out = "[{\"id\":1,\"message\":\"active\",\"ok\":true}]\n",
        .err = "Cannot find device \"eth2\"\n",
        .status = 0,
        .calls = "id -u\n" + sweep_calls({{"eth0", "20002"}, {"eth1", "20002"}, {"eth1", "20004"}, {"eth2", "20018"}}) +
                 detach_calls({"eth0", "eth1", "eth2"}) + R"(tc qdisc replace dev eth1 clsact
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/egress_csum.o /sys/fs/bpf/tessaro/egress_csum_prog type action
tc filter add dev eth1 egress protocol ip pref 20002 flower dst_ip 192.0.2.10 ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 03 00 00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 0a any
bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth1 overwrite
)",
        .state = state_text({{1, "eth1"}}),
        .bpffs = kLoadedPins,
    });
}

// All rules dropped: the previous pair is swept, nothing is installed, the
// pin directory goes without a mount check, and the state becomes empty.
TEST(ApplyRun, EmptyPayloadSweepsThePreviousStateAndClearsThePins) {
    Case c = Case::launched(R"({"rules":[],"version":1})");
    c.with_interface("eth0", "2").with_state(state_text({{5, "eth0"}}));
    c.files["/sys/fs/bpf/tessaro/xdp_ingress_prog"] = "";
    c.files["/sys/fs/bpf/tessaro/maps/ingress_rules"] = "";
    expect_run(c, {
        .out = "[]\n",
        .calls = "id -u\n" + sweep_calls({{"eth0", "20010"}}) + detach_calls({"eth0"}),
        .state = kEmptyState,
    });
}

TEST(ApplyRun, EmptyPayloadWithoutStateRunsNoTool) {
    Case c = Case::launched(R"([1,[]])");
    c.with_interface("eth0", "2");
    expect_run(c, {.out = "[]\n", .calls = "id -u\n", .state = kEmptyState});
}

// Every screening reason, and a rule that names the loopback interface,
// which only the directory listing excludes.
TEST(ApplyRun, RejectedRulesCarryTheirReason) {
    Case c = Case::launched(R"({"version":1,"rules":[
 {"id":1,"label":"","family":"ipv6","protocol":"tcp","match_port":1,"interface":"eth0","destination_ip":"","source_ip":"","translate_ip":"","enabled":false},
 {"id":2,"label":"","family":" ipv4","protocol":"tcp","match_port":1,"interface":"eth0","destination_ip":"","source_ip":"","translate_ip":"","enabled":true},
 {"id":3,"label":"","family":"IPV4","protocol":"tcp","match_port":1,"interface":" \t","destination_ip":"","source_ip":"","translate_ip":"","enabled":true},
 {"id":4,"label":"","family":"ipv4","protocol":"All","match_port":80,"interface":"lo","destination_ip":"192.0.2.4","source_ip":"10.0.0.4","translate_ip":"","enabled":true}
]})");
    c.with_interface("lo", "1").with_interface("veth1", "4").with_interface("docker0", "5");
    expect_run(c, {
        .out = R"([{"id":1,"message":"disabled","ok":false},{"id":2,"message":"only ipv4 is supported","ok":false},)"
               R"({"id":3,"message":"no usable interface found","ok":false},{"id":4,"message":"active","ok":true}])"
               "\n",
        .calls = "id -u\n" + sweep_calls({{"lo", "20008"}}) + detach_calls({"lo"}) + R"(tc qdisc replace dev lo clsact
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/egress_csum.o /sys/fs/bpf/tessaro/egress_csum_prog type action
tc filter add dev lo egress protocol ip pref 20008 flower dst_ip 192.0.2.4 action pedit ex munge ip src set 10.0.0.4 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 01 00 00 00 0a 00 00 04 00 00 00 00 value hex c0 00 02 04 any
bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev lo overwrite
)",
        .state = state_text({{4, "lo"}}),
        .bpffs = kLoadedPins,
    });
}

// Two rules share id 7 (the second disabled): both report the shared
// texts and the last flag; the pair is applied once.  Rule 8 yields the
// same map key as rule 7 on eth0: both entries are written, in payload order.
TEST(ApplyRun, DuplicateIdsShareTheirOutcome) {
    Case c = Case::launched(R"({"version":1,"rules":[
 {"id":7,"label":"a","family":"ipv4","protocol":"udp","match_port":0,"interface":"eth0","destination_ip":"192.0.2.7","source_ip":"10.0.0.7","translate_ip":"","enabled":true},
 {"id":7,"label":"b","family":"ipv4","protocol":"udp","match_port":0,"interface":"eth0","destination_ip":"192.0.2.7","source_ip":"10.0.0.7","translate_ip":"","enabled":false},
 {"id":8,"label":"c","family":"ipv4","protocol":"udp","match_port":0,"interface":"eth0","destination_ip":"192.0.2.7","source_ip":"10.0.0.7","translate_ip":"192.0.2.8","enabled":true}
]})");
    c.with_interface("eth0", "2");
    expect_run(c, {
        .out = R"([{"id":7,"message":"disabled | active","ok":true},{"id":7,"message":"disabled | active","ok":true},)"
               R"({"id":8,"message":"active","ok":true}])"
               "\n",
        .calls = "id -u\n" + sweep_calls({{"eth0", "20014"}, {"eth0", "20016"}}) + detach_calls({"eth0"}) + R"(tc qdisc replace dev eth0 clsact
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/egress_csum.o /sys/fs/bpf/tessaro/egress_csum_prog type action
tc filter add dev eth0 egress protocol ip pref 20014 flower dst_ip 192.0.2.7 ip_proto udp action pedit ex munge ip src set 10.0.0.7 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
tc qdisc replace dev eth0 clsact
tc filter add dev eth0 egress protocol ip pref 20016 flower dst_ip 192.0.2.7 ip_proto udp action pedit ex munge ip src set 10.0.0.7 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 07 11 00 00 00 value hex c0 00 02 07 any
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 07 11 00 00 00 value hex c0 00 02 08 any
bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite
)",
        .state = state_text({{7, "eth0"}, {8, "eth0"}}),
        .bpffs = kLoadedPins,
    });
}

// The interface listing fails during planning: the run ends before the
// host is touched and the previous state stays as it was.
TEST(ApplyRun, InterfaceListingFailureEndsTheRunAndKeepsTheState) {
    const std::string previous = state_text({{1, "eth0"}});
    Case c = Case::launched(R"({"version":1,"rules":[
 {"id":1,"label":"","family":"ipv4","protocol":"tcp","match_port":1,"interface":"","destination_ip":"192.0.2.1","source_ip":"10.0.0.1","translate_ip":"","enabled":true}
]})");
    c.with_state(previous);
    c.setup = "rmdir /sys/class/net && echo not-a-directory >/sys/class/net\n";
    expect_run(c, {
        .err = "failed to read interfaces: Not a directory (os error 20)\n",
        .status = 1,
        .calls = "id -u\n",
        .state = previous,
    });
}

// What the previous state file holds decides what is swept besides the
// desired pair (3, eth0); a file that does not read as a state counts as
// no state at all.
struct StateCase {
    const char* name;
    std::string previous;
    std::string sweep;   // the filter deletions, in sweep order
    std::string detach;  // the detaches, in sweep order
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class PreviousStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(PreviousStateTest, DecidesWhatIsSwept) {
    const auto& p = GetParam();
    Case c = Case::launched(R"({"version":1,"rules":[
 {"id":3,"label":"","family":"ipv4","protocol":"","match_port":0,"interface":"eth0","destination_ip":"192.0.2.3","source_ip":"10.0.0.3","translate_ip":"","enabled":true}
]})");
    c.with_interface("eth0", "2").with_state(p.previous);
    expect_run(c, {
        .out = "[{\"id\":3,\"message\":\"active\",\"ok\":true}]\n",
        .calls = "id -u\n" + p.sweep + p.detach + R"(tc qdisc replace dev eth0 clsact
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/egress_csum.o /sys/fs/bpf/tessaro/egress_csum_prog type action
tc filter add dev eth0 egress protocol ip pref 20006 flower dst_ip 192.0.2.3 action pedit ex munge ip src set 10.0.0.3 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 03 00 00 00 00 value hex c0 00 02 03 any
bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite
)",
        .state = state_text({{3, "eth0"}}),
        .bpffs = kLoadedPins,
    });
}

const std::string kOwnSweep = sweep_calls({{"eth0", "20006"}});
const std::string kEth9Sweep = sweep_calls({{"eth9", "20008"}});
const std::string kOwnDetach = detach_calls({"eth0"});
const std::string kBothDetach = detach_calls({"eth0", "eth9"});

const StateCase kStateCases[] = {
    {"same_pair_is_swept_once", state_text({{3, "eth0"}}), kOwnSweep, kOwnDetach},
    {"positional_form_with_a_duplicate", " [ [ [4, \"eth9\"], [4,\"eth9\"] ] ]\n", kOwnSweep + kEth9Sweep,
     kBothDetach},
    {"extra_keys_and_other_key_order",
     R"({"note":{"a":[1,{"b":null}]},"applied":[{"interface":"eth9","extra":true,"rule_id":4}]})",
     kOwnSweep + kEth9Sweep, kBothDetach},
    {"negative_id_sorts_first", state_text({{-2, "eth9"}}),
     sweep_calls({{"eth9", "43548"}}) + kOwnSweep,
     kBothDetach},
    {"rule_id_as_string_spoils_the_whole_file",
     R"({"applied":[{"rule_id":4,"interface":"eth9"},{"rule_id":"5","interface":"eth9"}]})", kOwnSweep,
     kOwnDetach},
    {"rule_id_as_float", R"({"applied":[{"rule_id":4.0,"interface":"eth9"}]})", kOwnSweep, kOwnDetach},
    {"no_applied_key", "{}", kOwnSweep, kOwnDetach},
    {"duplicate_applied_key", R"({"applied":[],"applied":[{"rule_id":4,"interface":"eth9"}]})", kOwnSweep,
     kOwnDetach},
    {"trailing_text", state_text({{4, "eth9"}}) + "x", kOwnSweep, kOwnDetach},
    {"not_utf8", "{\"applied\":[{\"rule_id\":4,\"interface\":\"eth\xff\"}]}", kOwnSweep, kOwnDetach},
    {"truncated", "{\n  \"applied\": [\n    {\n      \"rule_id\": 4,", kOwnSweep, kOwnDetach},
};

INSTANTIATE_TEST_SUITE_P(State, PreviousStateTest, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The state file's directory is created when missing (here the key comes
// from elsewhere and the runtime directory does not exist yet).
TEST(ApplyRun, StateDirectoryIsCreatedWhenMissing) {
    Case c = Case::launched(R"({"version":1,"rules":[]})");
    c.files.erase(kKeyFile);
    c.files["/opt/keys/engine.key"] = kToken;
    c.env.push_back("TESSARO_ENGINE_KEY_FILE=/opt/keys/engine.key");
    expect_run(c, {.out = "[]\n", .calls = "id -u\n", .state = kEmptyState});
}

// A state path that cannot be written ends the run after the host work,
// without a report.
TEST(ApplyRun, UnwritableStateEndsTheRun) {
    Case c = Case::launched(R"({"version":1,"rules":[]})");
    c.setup = "mkdir \"$RUNTIME/source_ip_engine_state.json\"\n";
    expect_run(c, {
        .err = "failed to write state: Is a directory (os error 21)\n",
        .status = 1,
        .calls = "id -u\n",
    });
}

// Interface names and tool texts reach the report and the state file
// escaped as JSON.
TEST(ApplyRun, NamesAndMessagesAreEscaped) {
    Case c = Case::launched(R"({"version":1,"rules":[
 {"id":1,"label":"","family":"ipv4","protocol":"tcp","match_port":0,"interface":"we\"ird\\1\u0007","destination_ip":"192.0.2.1","source_ip":"10.0.0.1","translate_ip":"","enabled":true}
]})");
    c.with_tool({.call = "tc filter add", .status = "2", .err = "Error: bad \"thing\"\\n\\tdetail\\n"});
    expect_run(c, {
        .out = R"([{"id":1,"message":"we\"ird\\1\u0007 egress: Error: bad \"thing\"\n\tdetail | )"
               R"~(we\"ird\\1\u0007 ingress-xdp: failed to read ifindex for we\"ird\\1\u0007: No such file or directory (os error 2)","ok":false}])~"
               "\n",
        .calls = R"(id -u
tc qdisc replace dev $'we"ird\\1\a' clsact
tc filter del dev $'we"ird\\1\a' egress protocol ip pref 20002 flower
bpftool net detach xdpdrv dev $'we"ird\\1\a'
bpftool net detach xdp dev $'we"ird\\1\a'
tc qdisc replace dev $'we"ird\\1\a' clsact
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/egress_csum.o /sys/fs/bpf/tessaro/egress_csum_prog type action
tc filter add dev $'we"ird\\1\a' egress protocol ip pref 20002 flower dst_ip 192.0.2.1 ip_proto tcp action pedit ex munge ip src set 10.0.0.1 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
)",
        .state = "{\n  \"applied\": [\n    {\n      \"rule_id\": 1,\n      \"interface\": \"we\\\"ird\\\\1\\u0007\"\n    }\n  ]\n}",
    });
}

}  // namespace
}  // namespace tessaro::blackbox
