#include "egress/egress_filter.h"

#include <gtest/gtest.h>

#include "support/scripted_tools.h"

namespace tessaro {
namespace {

using testing_support::on_call;
using testing_support::ScriptedTools;

const std::filesystem::path kPin = "/sys/fs/bpf/tessaro/egress_csum_prog";

// The host's paths, with the run's checksum action already loaded: these
// tests are about the filter (the loading has its own tests).
const HostPaths kPaths = real_host_paths();
EgressAction loaded_action() { return {.loaded = Status{}}; }

RuleInput rule_with(std::string_view protocol, std::uint16_t port) {
    RuleInput rule;
    rule.id = 0;
    rule.family = "ipv4";
    rule.protocol = protocol;
    rule.match_port = port;
    rule.destination_ip = "192.0.2.10";
    rule.source_ip = "10.0.0.5";
    rule.enabled = true;
    return rule;
}

Args expected_args(const std::string& dst, const Args& protocol_part, const std::string& src) {
    Args args{"filter", "add", "dev", "eth0", "egress", "protocol", "ip", "pref", "20000",
              "flower", "dst_ip", dst};
    args.insert(args.end(), protocol_part.begin(), protocol_part.end());
    args.insert(args.end(), {"action", "pedit", "ex", "munge", "ip", "src", "set", src, "pipe", "bpf",
                             "object-pinned", kPin.string(), "pipe", "csum", "ip", "and", "tcp", "and", "udp"});
    return args;
}

TEST(EgressFilterArgs, ProtocolPartForEveryAcceptedName) {
    const struct {
        const char* protocol;
        std::uint16_t port;
        Args part;
    } cases[] = {
        {"", 443, {}},
        {" \t ", 443, {}},
        {"all", 80, {}},
        {"ALL", 0, {}},
        {" TCP ", 443, {"ip_proto", "tcp", "dst_port", "443"}},
        {"tcp", 0, {"ip_proto", "tcp"}},
        {"tcp", 65535, {"ip_proto", "tcp", "dst_port", "65535"}},
        {"Udp", 0, {"ip_proto", "udp"}},
        {"udp", 53, {"ip_proto", "udp", "dst_port", "53"}},
        {"ICMP", 53, {"ip_proto", "icmp"}},
        {"ipip", 80, {"ip_proto", "4"}},
        {"gre", 80, {"ip_proto", "gre"}},
        {"Esp", 80, {"ip_proto", "esp"}},
    };
    for (const auto& c : cases) {
        auto args = egress_filter_args(rule_with(c.protocol, c.port), "eth0", kPin);
        ASSERT_TRUE(args) << "'" << c.protocol << "': " << args.error();
        EXPECT_EQ(*args, expected_args("192.0.2.10", c.part, "10.0.0.5")) << "'" << c.protocol << "'";
        EXPECT_EQ(args->size(), 31 + c.part.size());
    }
}

TEST(EgressFilterArgs, RefusesOtherProtocolsWithTheTrimmedLowerCasedName) {
    const struct {
        const char* protocol;
        const char* message;
    } cases[] = {
        {" SCTP ", "unsupported protocol 'sctp'"},
        {"tcp6", "unsupported protocol 'tcp6'"},
        {"TCP/UDP", "unsupported protocol 'tcp/udp'"},
        {"6", "unsupported protocol '6'"},
        {"t cp", "unsupported protocol 't cp'"},
    };
    for (const auto& c : cases) {
        auto args = egress_filter_args(rule_with(c.protocol, 443), "eth0", kPin);
        ASSERT_FALSE(args) << c.protocol;
        EXPECT_EQ(args.error(), c.message);
    }
}

TEST(EgressFilterArgs, AddressesAreTrimmedAndBlankOnesStayAsEmptyArguments) {
    RuleInput rule = rule_with("", 0);
    rule.destination_ip = "\u00a0 198.51.100.7\t";
    rule.source_ip = " 10.0.0.1 ";
    EXPECT_EQ(egress_filter_args(rule, "eth0", kPin), expected_args("198.51.100.7", {}, "10.0.0.1"));

    rule.destination_ip = "";
    rule.source_ip = "  \n";
    EXPECT_EQ(egress_filter_args(rule, "eth0", kPin), expected_args("", {}, ""));
}

TEST(EgressFilterArgs, InterfaceAndPreferenceComeFromTheCaller) {
    RuleInput rule = rule_with("tcp", 22);
    for (const auto& [id, pref] : {std::pair<std::int64_t, const char*>{5, "20010"}, {22773, "20010"},
                                   {-1, "43550"}}) {
        rule.id = id;
        auto args = egress_filter_args(rule, "enp3s0", kPin);
        ASSERT_TRUE(args);
        EXPECT_EQ((*args)[3], "enp3s0");
        EXPECT_EQ((*args)[8], pref) << "id " << id;
    }
}

// pedit rewrites, the checksum action seeds super-packets and ends their
// chain, csum recomputes the IP, TCP and UDP checksums of everything else.
TEST(EgressFilterArgs, TheChecksumActionRunsBetweenTheRewriteAndCsum) {
    auto args = egress_filter_args(rule_with("tcp", 443), "eth0", "/p\xff/egress_csum_prog");
    ASSERT_TRUE(args);
    const Args tail(args->end() - 12, args->end());
    EXPECT_EQ(tail, (Args{"10.0.0.5", "pipe", "bpf", "object-pinned", "/p\uFFFD/egress_csum_prog", "pipe", "csum",
                          "ip", "and", "tcp", "and", "udp"}));
}

TEST(EnsureClsact, ReplacesTheQdiscAndMapsFailuresToFixedTexts) {
    ScriptedTools tools;
    tools.add("tc");
    EXPECT_TRUE(ensure_clsact("eth0"));
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{"tc qdisc replace dev eth0 clsact"}));

    // What tc printed has gone to the engine's own streams; only the fixed
    // text is reported.
    tools.add("tc", on_call("qdisc replace dev eth0", 2, "RTNETLINK answers: No such device\n"));
    auto failed = ensure_clsact("eth0");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "tc qdisc replace failed");
}

TEST(EgressFilterInstall, RunsTcWithTheArgumentList) {
    ScriptedTools tools;
    tools.add("tc");
    EgressAction action = loaded_action();
    ASSERT_TRUE(install_egress_filter(rule_with("tcp", 443), "eth0", kPaths, action));
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{
                  "tc filter add dev eth0 egress protocol ip pref 20000 flower dst_ip 192.0.2.10 "
                  "ip_proto tcp dst_port 443 action pedit ex munge ip src set 10.0.0.5 pipe bpf "
                  "object-pinned /sys/fs/bpf/tessaro/egress_csum_prog pipe csum ip and tcp and udp"}));
}

TEST(EgressFilterInstall, FailureMessageIsTcsTrimmedStandardErrorOnly) {
    ScriptedTools tools;
    tools.add("tc", on_call("filter add dev eth0", 2, "  Error: Unknown filter \"flower\".\n", "stdout text\n"));
    EgressAction action = loaded_action();
    auto failed = install_egress_filter(rule_with("tcp", 443), "eth0", kPaths, action);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Error: Unknown filter \"flower\".");

    // A complaint on standard output alone does not count.
    tools.add("tc", on_call("filter add dev eth0", 1, " \n", "only on stdout\n"));
    failed = install_egress_filter(rule_with("tcp", 443), "eth0", kPaths, action);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "");
}

TEST(EgressFilterInstall, UnsupportedProtocolDoesNotRunTc) {
    ScriptedTools tools;
    tools.add("tc");
    EgressAction action;  // not loaded: a refused rule must not load it
    auto failed = install_egress_filter(rule_with(" SCTP ", 0), "eth0", kPaths, action);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "unsupported protocol 'sctp'");
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(action.loaded);
}

// A failed load is the filter's failure, and stays so for the run: the
// action is not tried again and tc is not run.
TEST(EgressFilterInstall, ActionThatFailedToLoadKeepsTheFilterOut) {
    ScriptedTools tools;
    tools.add("tc");
    EgressAction action{.loaded = fail("checksum action: object is missing")};
    for (int i = 0; i < 2; ++i) {
        auto failed = install_egress_filter(rule_with("tcp", 443), "eth0", kPaths, action);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "checksum action: object is missing");
    }
    EXPECT_TRUE(tools.calls().empty());
}

TEST(EgressFilterInstall, MissingTcIsAStartError) {
    ScriptedTools tools;  // PATH names only its directory, which holds no tc
    EgressAction action = loaded_action();
    auto install = install_egress_filter(rule_with("tcp", 443), "eth0", kPaths, action);
    auto clsact = ensure_clsact("eth0");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), "failed to execute tc: No such file or directory (os error 2)");
    ASSERT_FALSE(clsact);
    EXPECT_EQ(clsact.error(), "failed to run tc qdisc: No such file or directory (os error 2)");
}

TEST(EgressFilterDelete, EnsuresClsactThenDeletesByPreferenceIgnoringFailures) {
    ScriptedTools tools;
    tools.add("tc", on_call("qdisc replace dev gone0", 2, "Cannot find device \"gone0\"\n") +
                        on_call("filter del dev gone0", 2, "Cannot find device \"gone0\"\n"));
    delete_egress_filter("eth0", 0);
    delete_egress_filter("gone0", -1);
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{
                  "tc qdisc replace dev eth0 clsact",
                  "tc filter del dev eth0 egress protocol ip pref 20000 flower",
                  "tc qdisc replace dev gone0 clsact",
                  "tc filter del dev gone0 egress protocol ip pref 43550 flower",
              }));
}

}  // namespace
}  // namespace tessaro
