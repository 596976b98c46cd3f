// The install pass seen from outside: the tc filter of every rule on each
// of its interfaces, the ingress map entry built beside it, and how a
// failure on one interface shows in the rule's report line.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

std::string rule(long long id, const std::string& protocol, int port, const std::string& iface,
                 const std::string& destination, const std::string& source, const std::string& translate = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"label":"","family":"ipv4","protocol":")" + protocol +
           R"(","match_port":)" + std::to_string(port) + R"(,"interface":")" + iface +
           R"(","destination_ip":")" + destination + R"(","source_ip":")" + source + R"(","translate_ip":")" +
           translate + R"(","enabled":true})";
}

// A message as the report writes it: newlines escaped.
std::string json_escaped(const std::string& text) {
    std::string escaped;
    for (char ch : text) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return escaped;
}

std::string payload(const std::vector<std::string>& rules) {
    std::string text = R"({"version":1,"rules":[)";
    for (std::size_t i = 0; i < rules.size(); ++i) text += (i ? ",\n" : "\n") + rules[i];
    return text + "]}";
}

const std::string kWebRule = rule(1, "tcp", 443, "", "192.0.2.10", "10.0.0.5");
const std::string kAdd0 =
    "tc filter add dev eth0 egress protocol ip pref 20002 flower dst_ip 192.0.2.10 ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp\n";
const std::string kAdd1 =
    "tc filter add dev eth1 egress protocol ip pref 20002 flower dst_ip 192.0.2.10 ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp\n";
const std::string kSweep = "id -u\n" + sweep_calls({{"eth0", "20002"}, {"eth1", "20002"}}) +
                           detach_calls({"eth0", "eth1"});
const std::string kLoad =
    "mountpoint -q /sys/fs/bpf\n"
    "bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps\n";
const std::string kUpdate0 =
    "bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 0a any\n";
const std::string kUpdate1 =
    "bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 03 00 00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 0a any\n";
const std::string kAttach0 = "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite\n";
const std::string kAttach1 = "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth1 overwrite\n";

Case two_interface_host(const std::string& text) {
    Case c = Case::launched(text);
    c.with_interface("eth0", "2").with_interface("eth1", "3");
    return c;
}

// The qdisc command runs with the engine's own streams, so its complaints
// land in the engine's output; the failing interface is skipped whole.
TEST(InstallPass, FailingQdiscSkipsTheInterface) {
    Case c = two_interface_host(payload({kWebRule}));
    c.with_tool({.call = "tc qdisc replace dev eth0",
                 .status = "2",
                 .out = "qdisc says\\n",
                 .err = "RTNETLINK answers: Operation not supported\\n"});
    expect_run(c, {
        .out = "qdisc says\nqdisc says\n" R"([{"id":1,"message":"eth0: tc qdisc replace failed","ok":false}])" "\n",
        .err = "RTNETLINK answers: Operation not supported\nRTNETLINK answers: Operation not supported\n",
        .calls = kSweep + "tc qdisc replace dev eth0 clsact\ntc qdisc replace dev eth1 clsact\n" +
                 action_load_calls() + kAdd1 + kLoad +
                 kUpdate1 + kAttach1,
        .state = state_text({{1, "eth0"}, {1, "eth1"}}),
        .bpffs = kLoadedPins,
    });
}

// A failing filter takes its message from tc's standard error alone; the
// ingress entry of that interface is still built.
TEST(InstallPass, FailingFilterKeepsTheIngressEntry) {
    Case c = two_interface_host(payload({kWebRule}));
    c.with_tool({.call = "tc filter add dev eth0", .status = "2", .out = "Error: said on stdout only\\n"});
    c.with_tool({.call = "tc filter add dev eth1",
                 .status = "2",
                 .err = "Error: Unknown action \"csum\".\\nWe have an error talking to the kernel\\n"});
    expect_run(c, {
        .out = R"([{"id":1,"message":"eth0 egress:  | eth1 egress: Error: Unknown action \"csum\".\nWe have an error talking to the kernel","ok":false}])"
               "\n",
        .calls = kSweep + "tc qdisc replace dev eth0 clsact\n" + action_load_calls() + kAdd0 +
                 "tc qdisc replace dev eth1 clsact\n" + kAdd1 +
                 kLoad + kUpdate0 + kUpdate1 + kAttach0 + kAttach1,
        .state = state_text({{1, "eth0"}, {1, "eth1"}}),
        .bpffs = kLoadedPins,
    });
}

// The checksum action the filters share: one load before the first filter;
// when it cannot be had, no filter is added and each interface reports it as
// its egress failure, while ingress is installed as usual.
struct ActionRow {
    const char* name;
    std::function<void(Case&)> arrange;
    std::string load;                      // the call-log lines of the one load
    std::optional<std::string> failure;    // each interface's egress message
};

const ActionRow kActionRows[] = {
    {"loaded_from_the_install_tree", [](Case&) {}, action_load_calls(), std::nullopt},
    {"object_beside_the_engine",
     [](Case& c) {
         c.files.erase(kEgressObject);
         c.files["/opt/tessaro/bin/egress_csum.o"] = "";
     },
     action_load_calls("/opt/tessaro/bin/egress_csum.o"), std::nullopt},
    {"object_missing", [](Case& c) { c.files.erase(kEgressObject); }, "mountpoint -q /sys/fs/bpf\n",
     "checksum action: object is missing"},
    {"load_fails",
     [](Case& c) {
         c.with_tool({.call = std::string("bpftool prog load ") + kEgressObject,
                      .status = "255",
                      .err = "libbpf: prog 'egress_csum': BPF program load failed: Invalid argument\\n"
                             "Error: failed to load object file\\n"});
     },
     action_load_calls(),
     "checksum action: libbpf: prog 'egress_csum': BPF program load failed: Invalid argument\n"
     "Error: failed to load object file"},
    // What a run killed between the load and the ingress phase leaves.
    {"stale_pin_is_replaced",
     [](Case& c) { c.files["/sys/fs/bpf/tessaro/egress_csum_prog"] = "old"; }, action_load_calls(),
     std::nullopt},
};

TEST(InstallPass, ChecksumAction) {
    for (const ActionRow& row : kActionRows) {
        SCOPED_TRACE(row.name);
        Case c = two_interface_host(payload({kWebRule}));
        row.arrange(c);
        const std::string install =
            row.failure ? "tc qdisc replace dev eth0 clsact\n" + row.load + "tc qdisc replace dev eth1 clsact\n"
                        : "tc qdisc replace dev eth0 clsact\n" + row.load + kAdd0 + "tc qdisc replace dev eth1 clsact\n" + kAdd1;
        const std::string report =
            row.failure ? R"([{"id":1,"message":"eth0 egress: )" + json_escaped(*row.failure) + " | eth1 egress: " +
                              json_escaped(*row.failure) + R"(","ok":false}])"
                        : R"([{"id":1,"message":"active","ok":true}])";
        expect_run(c, {
            .out = report + "\n",
            .calls = kSweep + install + kLoad + kUpdate0 + kUpdate1 + kAttach0 + kAttach1,
            .state = state_text({{1, "eth0"}, {1, "eth1"}}),
            .bpffs = kLoadedPins,
        });
    }
}

// Without tc no interface gets an entry, so the ingress installation only
// clears the old pins.
TEST(InstallPass, MissingTcLeavesNothingToInstall) {
    Case c = two_interface_host(payload({kWebRule}));
    c.missing_tools = {"tc"};
    c.files["/sys/fs/bpf/tessaro/xdp_ingress_prog"] = "";
    expect_run(c, {
        .out = R"([{"id":1,"message":"eth0: failed to run tc qdisc: No such file or directory (os error 2) | )"
               R"~(eth1: failed to run tc qdisc: No such file or directory (os error 2)","ok":false}])~"
               "\n",
        .calls = "id -u\n" + detach_calls({"eth0", "eth1"}),
        .state = state_text({{1, "eth0"}, {1, "eth1"}}),
    });
}

// Address texts: a NUL byte cannot reach tc; ingress parses the addresses
// strictly while tc gets the trimmed texts as they are.
TEST(InstallPass, AddressTexts) {
    Case c = Case::launched(payload({
        rule(30, "", 0, "eth0", "192.0.2.1\\u0000x", "10.0.0.1", "192.0.2.2"),
        rule(31, "", 0, "eth0", "192.0.2.3", "10.0.0.01"),
        rule(32, "", 0, "eth0", " ", " 10.0.0.32\\n", "\\t"),
    }));
    c.with_interface("eth0", "2");
    expect_run(c, {
        .out = R"([{"id":30,"message":"eth0 egress: failed to execute tc: argument contains a NUL byte","ok":false},)"
               R"({"id":31,"message":"eth0 ingress-xdp: invalid source ip '10.0.0.01'","ok":false},)"
               R"({"id":32,"message":"eth0 ingress-xdp: invalid rewrite ip ''","ok":false}])"
               "\n",
        .calls = "id -u\n" + sweep_calls({{"eth0", "20060"}, {"eth0", "20062"}, {"eth0", "20064"}}) +
                 detach_calls({"eth0"}) + "tc qdisc replace dev eth0 clsact\n" + action_load_calls() +
                 R"(tc qdisc replace dev eth0 clsact
tc filter add dev eth0 egress protocol ip pref 20062 flower dst_ip 192.0.2.3 action pedit ex munge ip src set 10.0.0.01 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
tc qdisc replace dev eth0 clsact
tc filter add dev eth0 egress protocol ip pref 20064 flower dst_ip '' action pedit ex munge ip src set 10.0.0.32 pipe bpf object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp
mountpoint -q /sys/fs/bpf
bpftool prog load /opt/tessaro/bpf/xdp_ingress.o /sys/fs/bpf/tessaro/xdp_ingress_prog type xdp pinmaps /sys/fs/bpf/tessaro/maps
bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 01 00 00 00 00 value hex c0 00 02 02 any
bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite
)",
        .state = state_text({{30, "eth0"}, {31, "eth0"}, {32, "eth0"}}),
        .bpffs = kLoadedPins,
    });
}

// One rule per protocol text on eth0 (index 2): the protocol part of the
// filter and the protocol and port bytes of the map key.
struct ProtocolRow {
    std::string protocol;
    int port;
    std::string tc_part;                // words between the destination and "action"
    std::optional<std::string> key_tail;  // key bytes 8..11; nullopt: refused with `refused`
    std::string refused = "";
};

const ProtocolRow kProtocols[] = {
    {" TCP ", 443, " ip_proto tcp dst_port 443", "06 00 bb 01"},
    {"tcp", 0, " ip_proto tcp", "06 00 00 00"},
    {"Udp", 0, " ip_proto udp", "11 00 00 00"},
    {"udp", 65535, " ip_proto udp dst_port 65535", "11 00 ff ff"},
    {"ICMP", 53, " ip_proto icmp", "01 00 00 00"},
    {"IPIP", 9, " ip_proto 4", "04 00 00 00"},
    {"gre", 0, " ip_proto gre", "2f 00 00 00"},
    {"eSp", 0, " ip_proto esp", "32 00 00 00"},
    {"All", 80, "", "00 00 00 00"},
    {" \\t ", 80, "", "00 00 00 00"},
    {" SCTP ", 1, "", std::nullopt, "sctp"},
    {"tcp6", 1, "", std::nullopt, "tcp6"},
    {"TCP/UDP", 1, "", std::nullopt, "tcp/udp"},
};

TEST(InstallPass, ProtocolTexts) {
    std::vector<std::string> rules;
    std::string report = "[";
    std::string sweep;
    std::string install;
    std::string updates;
    std::vector<std::pair<long long, std::string>> applied;
    long long id = 40;
    for (const auto& row : kProtocols) {
        const std::string n = std::to_string(id);
        const std::string pref = std::to_string(20000 + 2 * id);
        rules.push_back(rule(id, row.protocol, row.port, "eth0", "192.0.2." + n, "10.0.0." + n));
        sweep += sweep_calls({{"eth0", pref}});
        install += "tc qdisc replace dev eth0 clsact\n";
        if (row.key_tail) {
            // The first filter to be added loads the checksum action.
            if (install.find("bpftool prog load") == std::string::npos) install += action_load_calls();
            install += "tc filter add dev eth0 egress protocol ip pref " + pref + " flower dst_ip 192.0.2." + n +
                       row.tc_part + " action pedit ex munge ip src set 10.0.0." + n +
                       " " + kFilterTail + "\n";
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<int>(id));
            updates += "bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 02 00 00 00 0a 00 00 " +
                       std::string(hex) + " " + *row.key_tail + " value hex c0 00 02 " + hex + " any\n";
            report += R"({"id":)" + n + R"(,"message":"active","ok":true},)";
        } else {
            const std::string refusal = "unsupported protocol '" + row.refused + "'";
            report += R"({"id":)" + n + R"(,"message":"eth0 egress: )" + refusal + " | eth0 ingress-xdp: " + refusal +
                      R"(","ok":false},)";
        }
        applied.emplace_back(id, "eth0");
        ++id;
    }
    report.back() = ']';
    Case c = Case::launched(payload(rules));
    c.with_interface("eth0", "2");
    expect_run(c, {
        .out = report + "\n",
        .calls = "id -u\n" + sweep + detach_calls({"eth0"}) + install +
                 kLoad + updates + "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev eth0 overwrite\n",
        .state = state_text(applied),
        .bpffs = kLoadedPins,
    });
}

// One rule per named interface: the index file's content decides the key's
// first four bytes or the rule's ingress message.
struct IfindexRow {
    std::string name;
    std::optional<std::string> content;  // the ifindex file; nullopt: none
    std::string outcome;                 // key bytes 0..3, or the message
    bool ok;
};

const IfindexRow kIfindexRows[] = {
    {"eth_plus", "+7", "07 00 00 00", true},
    {"eth_zero", "0", "00 00 00 00", true},
    {"eth_max", " 4294967295\t", "ff ff ff ff", true},
    {"eth_big", "4294967296", "invalid ifindex for eth_big: number too large to fit in target type", false},
    {"eth_neg", "-7", "invalid ifindex for eth_neg: invalid digit found in string", false},
    {"eth_blank", " ", "invalid ifindex for eth_blank: cannot parse integer from empty string", false},
    {"eth_utf8", "\xff" "7", "failed to read ifindex for eth_utf8: stream did not contain valid UTF-8", false},
    {"eth_dir", std::nullopt, "failed to read ifindex for eth_dir: Is a directory (os error 21)", false},
    {"eth_none", std::nullopt, "failed to read ifindex for eth_none: No such file or directory (os error 2)", false},
    {"..", std::nullopt, "failed to read ifindex for ..: invalid interface name", false},
    {"../net/eth_plus", std::nullopt, "failed to read ifindex for ../net/eth_plus: invalid interface name", false},
};

TEST(InstallPass, InterfaceIndexFiles) {
    Case c = Case::launched("");
    c.setup = "mkdir -p /sys/class/net/eth_dir/ifindex\n";
    std::vector<std::string> rules;
    std::string report = "[";
    std::string sweep;
    std::string install;
    std::string updates;
    std::set<std::string> attached;
    std::set<std::string> swept;
    std::vector<std::pair<long long, std::string>> applied;
    long long id = 60;
    for (const auto& row : kIfindexRows) {
        const std::string n = std::to_string(id);
        const std::string pref = std::to_string(20000 + 2 * id);
        if (row.content) c.with_interface(row.name, *row.content);
        rules.push_back(rule(id, "", 0, " " + row.name + " ", "192.0.2." + n, "10.0.0." + n));
        sweep += sweep_calls({{row.name, pref}});
        install += "tc qdisc replace dev " + row.name + " clsact\n";
        if (id == 60) install += action_load_calls();
        install += "tc filter add dev " + row.name +
                   " egress protocol ip pref " + pref + " flower dst_ip 192.0.2." + n +
                   " action pedit ex munge ip src set 10.0.0." + n + " " + kFilterTail + "\n";
        if (row.ok) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<int>(id));
            updates += "bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex " + row.outcome +
                       " 0a 00 00 " + hex + " 00 00 00 00 value hex c0 00 02 " + hex + " any\n";
            attached.insert(row.name);
            report += R"({"id":)" + n + R"(,"message":"active","ok":true},)";
        } else {
            report += R"({"id":)" + n + R"(,"message":")" + row.name + " ingress-xdp: " + row.outcome + R"(","ok":false},)";
        }
        swept.insert(row.name);
        applied.emplace_back(id, row.name);
        ++id;
    }
    report.back() = ']';
    c.stdin_text = payload(rules);
    const std::string detach = detach_calls({swept.begin(), swept.end()});
    std::string attach;
    for (const auto& name : attached) {
        attach += "bpftool net attach xdpdrv pinned /sys/fs/bpf/tessaro/xdp_ingress_prog dev " + name + " overwrite\n";
    }
    expect_run(c, {
        .out = report + "\n",
        .calls = "id -u\n" + sweep + detach + install + kLoad + updates + attach,
        .state = state_text(applied),
        .bpffs = kLoadedPins,
    });
}

}  // namespace
}  // namespace tessaro::blackbox
