// tessaro-status run as an operator runs it, in the black-box sandbox: the
// state file in the runtime directory beside it, and tc and bpftool stand-ins
// that replay what the real tools printed on real kernels
// (tests/status/fixtures).  Every case also checks that nothing but showing
// and dumping was asked of the tools, and that the state file and the BPF
// filesystem are left as they were.
#include <gtest/gtest.h>

#include <functional>

#include "sandbox_run.h"
#include "status_hosts.h"

namespace tessaro::blackbox {
namespace {

// The readings of the tools' output, over every release's captures.
class StatusReading : public ::testing::TestWithParam<ToolRelease> {};

INSTANTIATE_TEST_SUITE_P(Releases, StatusReading, ::testing::ValuesIn(kToolReleases), release_name);

TEST_P(StatusReading, AfterTheApplyEveryPairIsInPlaceWithItsCounters) {
    expect_status(applied(GetParam().name),
                  "state " + kState + ": 4 pairs\n"
                  "\n"
                  "RULE  INTERFACE  PREF   EGRESS       INGRESS ENTRY                        HITS         XDP\n"
                  "1     eth0       20002  4 pkt 196 B  198.51.100.7 udp 5353 -> 10.77.50.1  3 pkt 147 B  driver\n"
                  "2     eth0       20004  0 pkt 0 B    198.51.100.8 tcp 8080 -> 10.77.50.1  0 pkt 0 B    driver\n"
                  "3     eth0       20006  0 pkt 0 B    203.0.113.5 all -> 10.77.52.3        0 pkt 0 B    driver\n"
                  "3     eth1       20006  2 pkt 98 B   203.0.113.5 all -> 10.77.52.3        2 pkt 98 B   driver\n"
                  "\n"
                  "the host matches the state\n",
                  0, kAppliedCalls);
}

TEST_P(StatusReading, AfterTheApplyAsJson) {
    Case c = applied(GetParam().name);
    c.args = {"--json"};
    const std::string xdp = R"("xdp":{"mode":"driver","prog_id":)" + std::to_string(GetParam().prog_id) +
                            R"(,"pinned":true},"xdp_ok":true})";
    expect_status(
        c,
        R"({"state_file":")" + kState + R"(","matches":true,"pairs":[)"
        R"({"rule_id":1,"interface":"eth0","pref":20002,"interface_exists":true,)"
        R"("egress":{"filters":1,"packets":4,"bytes":196,"shared_with":[]},)"
        R"("ingress":[{"source":"198.51.100.7","protocol":17,"port":5353,"present":true,"rewrite":"10.77.50.1","hits":{"packets":3,"bytes":147}}],)" +
            xdp +
            R"(,{"rule_id":2,"interface":"eth0","pref":20004,"interface_exists":true,)"
            R"("egress":{"filters":1,"packets":0,"bytes":0,"shared_with":[]},)"
            R"("ingress":[{"source":"198.51.100.8","protocol":6,"port":8080,"present":true,"rewrite":"10.77.50.1","hits":{"packets":0,"bytes":0}}],)" +
            xdp +
            R"(,{"rule_id":3,"interface":"eth0","pref":20006,"interface_exists":true,)"
            R"("egress":{"filters":1,"packets":0,"bytes":0,"shared_with":[]},)"
            R"("ingress":[{"source":"203.0.113.5","protocol":0,"port":0,"present":true,"rewrite":"10.77.52.3","hits":{"packets":0,"bytes":0}}],)" +
            xdp +
            R"(,{"rule_id":3,"interface":"eth1","pref":20006,"interface_exists":true,)"
            R"("egress":{"filters":1,"packets":2,"bytes":98,"shared_with":[]},)"
            R"("ingress":[{"source":"203.0.113.5","protocol":0,"port":0,"present":true,"rewrite":"10.77.52.3","hits":{"packets":2,"bytes":98}}],)" +
            xdp +
            R"(],"entries":[)"
            R"({"interface":"eth0","ifindex":2,"source":"198.51.100.7","protocol":17,"port":5353,"rewrite":"10.77.50.1","hits":{"packets":3,"bytes":147},"program_attached":true,"implied":true},)"
            R"({"interface":"eth0","ifindex":2,"source":"198.51.100.8","protocol":6,"port":8080,"rewrite":"10.77.50.1","hits":{"packets":0,"bytes":0},"program_attached":true,"implied":true},)"
            R"({"interface":"eth0","ifindex":2,"source":"203.0.113.5","protocol":0,"port":0,"rewrite":"10.77.52.3","hits":{"packets":0,"bytes":0},"program_attached":true,"implied":true},)"
            R"({"interface":"eth1","ifindex":3,"source":"203.0.113.5","protocol":0,"port":0,"rewrite":"10.77.52.3","hits":{"packets":2,"bytes":98},"program_attached":true,"implied":true}],)"
            R"("drift":[],"warnings":[]})"
            "\n",
        0, kAppliedCalls);
}

TEST_P(StatusReading, DriftIsNamedPointByPoint) {
    expect_status(drifted(GetParam().name),
                  "state " + kState + ": 4 pairs\n"
                  "\n"
                  "RULE  INTERFACE  PREF   EGRESS       INGRESS ENTRY                   HITS       XDP\n"
                  "1     eth0       20002  4 pkt 196 B  missing: 198.51.100.7 udp 5353  -          driver\n"
                  "2     eth0       20004  missing      unknown (no filter names it)    -          driver\n"
                  "3     eth0       20006  0 pkt 0 B    203.0.113.5 all -> 10.77.52.3   0 pkt 0 B  driver\n"
                  "3     eth1       20006  missing      unknown (no filter names it)    -          missing\n"
                  "\n"
                  "ingress entries that no filter of the state names:\n"
                  "  eth0: 198.51.100.8 tcp 8080 -> 10.77.50.1, 0 pkt 0 B\n"
                  "\n"
                  "drift:\n"
                  "  rule 1 on eth0: no ingress entry for 198.51.100.7 udp 5353\n"
                  "  rule 2 on eth0: no egress filter at preference 20004\n"
                  "  rule 3 on eth0: the egress filter at preference 20006 (to 10.77.52.3) runs no checksum action "
                  "(an older engine's filter)\n"
                  "  rule 3 on eth1: no egress filter at preference 20006\n"
                  "  rule 3 on eth1: no XDP program is attached\n"
                  "  eth0: filter at preference 20100 (to 10.77.50.77) belongs to no rule of the state\n"
                  "  ifindex 3: ingress entry 203.0.113.5 all -> 10.77.52.3 on an interface without the XDP program\n"
                  "\n"
                  "the host differs from the state in 7 points\n",
                  1, kDriftedCalls);
}

TEST_P(StatusReading, DriftAsJsonGivesEachPointItsKind) {
    Case c = drifted(GetParam().name);
    c.args = {"--json"};
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 1);
    EXPECT_EQ(got->err, "");
    const auto drift = got->out.substr(got->out.find(R"("drift":)"));
    EXPECT_EQ(drift,
              R"("drift":[)"
              R"({"kind":"entry_missing","rule_id":1,"interface":"eth0","text":"rule 1 on eth0: no ingress entry for 198.51.100.7 udp 5353"},)"
              R"({"kind":"filter_missing","rule_id":2,"interface":"eth0","text":"rule 2 on eth0: no egress filter at preference 20004"},)"
              R"j({"kind":"filter_without_checksum_action","rule_id":3,"interface":"eth0","text":"rule 3 on eth0: the egress filter at preference 20006 (to 10.77.52.3) runs no checksum action (an older engine's filter)"},)j"
              R"({"kind":"filter_missing","rule_id":3,"interface":"eth1","text":"rule 3 on eth1: no egress filter at preference 20006"},)"
              R"({"kind":"xdp_missing","rule_id":3,"interface":"eth1","text":"rule 3 on eth1: no XDP program is attached"},)"
              R"({"kind":"filter_unexplained","rule_id":null,"interface":"eth0","text":"eth0: filter at preference 20100 (to 10.77.50.77) belongs to no rule of the state"},)"
              // The entry on an index no interface has: no interface, as in its listing below.
              R"({"kind":"entry_without_program","rule_id":null,"interface":null,"text":"ifindex 3: ingress entry 203.0.113.5 all -> 10.77.52.3 on an interface without the XDP program"}],)"
              R"("warnings":[]})"
              "\n");
    EXPECT_NE(got->out.find(R"({"interface":null,"ifindex":3,"source":"203.0.113.5","protocol":0,"port":0,)"
                            R"("rewrite":"10.77.52.3","hits":{"packets":2,"bytes":98},"program_attached":false,"implied":false})"),
              std::string::npos)
        << got->out;
}

TEST_P(StatusReading, RulesSharingAMapKeyAreAWarningWhileTheHostMatches) {
    // Rules 1 and 4 (udp 5353 from 198.51.100.7 on eth0, to 10.77.50.2 and
    // 10.77.50.3): rule 4, written last, holds the entry, and the 3 replies
    // counted there are shown for both rules.
    expect_status(shared(GetParam().name),
                  "state " + kState + ": 5 pairs\n"
                  "\n"
                  "RULE  INTERFACE  PREF   EGRESS     INGRESS ENTRY                        HITS         XDP\n"
                  "1     eth0       20002  0 pkt 0 B  198.51.100.7 udp 5353 -> 10.77.50.3  3 pkt 147 B  driver\n"
                  "2     eth0       20004  0 pkt 0 B  198.51.100.8 tcp 8080 -> 10.77.50.1  0 pkt 0 B    driver\n"
                  "3     eth0       20006  0 pkt 0 B  203.0.113.5 all -> 10.77.52.3        0 pkt 0 B    driver\n"
                  "3     eth1       20006  0 pkt 0 B  203.0.113.5 all -> 10.77.52.3        0 pkt 0 B    driver\n"
                  "4     eth0       20008  0 pkt 0 B  198.51.100.7 udp 5353 -> 10.77.50.3  3 pkt 147 B  driver\n"
                  "\n"
                  "warnings:\n"
                  "  eth0: rules 1 and 4 share the ingress entry 198.51.100.7 udp 5353: replies for both are "
                  "rewritten to 10.77.50.3\n"
                  "\n"
                  "the host matches the state\n",
                  0, kAppliedCalls);
}

TEST_P(StatusReading, ASharedMapKeyAsJsonIsAWarningBesideNoDrift) {
    Case c = shared(GetParam().name);
    c.args = {"--json"};
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->err, "");
    EXPECT_EQ(got->calls, kAppliedCalls);
    EXPECT_TRUE(got->out.starts_with(R"({"state_file":")" + kState + R"(","matches":true,"pairs":[)")) << got->out;
    const auto tail = got->out.substr(got->out.find(R"("drift":)"));
    EXPECT_EQ(tail,
              R"("drift":[],"warnings":[)"
              R"({"kind":"ingress_key_shared","interface":"eth0","rule_ids":[1,4],)"
              R"("source":"198.51.100.7","protocol":17,"port":5353,"match":"198.51.100.7 udp 5353","rewrite":"10.77.50.3",)"
              R"("text":"eth0: rules 1 and 4 share the ingress entry 198.51.100.7 udp 5353: replies for both are rewritten to 10.77.50.3"}]})"
              "\n");
}

TEST(StatusRun, AStateThatNamesAnInterfaceTheHostLacksAndLeavesOneOut) {
    // The state of a run before eth1 existed, and one that names gone0: the
    // engine's filter and program on eth1 belong to no pair of it.
    Case c = applied();
    c.with_state(state_text({{1, "eth0"}, {2, "eth0"}, {3, "eth0"}, {7, "gone0"}}));
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 1);
    EXPECT_EQ(got->calls, kAppliedCalls);
    const auto drift = got->out.substr(got->out.find("drift:\n"));
    EXPECT_EQ(drift,
              "drift:\n"
              "  rule 7 on gone0: the interface does not exist\n"
              "  eth1: filter at preference 20006 (to 10.77.52.3) belongs to no rule of the state\n"
              "  eth1: the XDP program is attached, but no rule of the state is on the interface\n"
              "\n"
              "the host differs from the state in 3 points\n");
    EXPECT_NE(got->out.find("7     gone0      20014  -            -"), std::string::npos) << got->out;
}

TEST(StatusRun, AnXdpObjectWithoutCountersShowsNone) {
    Case c = applied();
    c.files.erase("/sys/fs/bpf/tessaro/maps/ingress_hits");
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->calls, lines({kQdisc, kFilters0, kFilters1, kProg, kNet, kRules}));
    EXPECT_NE(got->out.find("1     eth0       20002  4 pkt 196 B  198.51.100.7 udp 5353 -> 10.77.50.1  no counters  driver\n"),
              std::string::npos)
        << got->out;
}

TEST(StatusRun, AHostTheEngineNeverTouchedMatchesAnAbsentState) {
    Case c;
    c.program = TESSARO_STATUS;
    c.exe = "/opt/tessaro/bin/tessaro-status";
    c.args = {};
    c.env = {};
    c.with_interface("lo", "1").with_interface("eth0", "2");
    c.with_tool({.call = kQdisc, .status = "0", .out = "[]\\n"});
    c.with_tool({.call = kNet, .status = "0", .out = R"([{"xdp":[],"tc":[],"flow_dissector":[]}]\n)"});
    expect_status(c, "state " + kState + ": 0 pairs\n\nthe host matches the state\n", 0, lines({kQdisc, kNet}));
}

// Cases in which tessaro-status cannot tell: one line on standard error,
// nothing on standard output, exit status 2.
struct CannotTell {
    const char* name;
    std::function<void(Case&)> arrange;
    std::string err;
    std::string calls;
};

void PrintTo(const CannotTell& c, std::ostream* os) { *os << c.name; }

class StatusCannotTell : public ::testing::TestWithParam<CannotTell> {};

TEST_P(StatusCannotTell, SaysWhyOnOneLine) {
    Case c = applied();
    GetParam().arrange(c);
    expect_status(c, "", 2, GetParam().calls, "tessaro-status: " + GetParam().err + "\n");
}

const std::string kRulesPath = "/sys/fs/bpf/tessaro/maps/ingress_rules";

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusCannotTell,
    ::testing::Values(
        CannotTell{"StateNotADocument", [](Case& c) { c.with_state("{\"applied\": [{\"rule_id\": \"1\"}]}"); },
                   kState + " is not a state document", ""},
        CannotTell{"StateIsADirectory",
                   [](Case& c) {
                       c.files.erase(kStateFile);
                       c.setup = "mkdir -p " + kState + "\n";
                   },
                   "cannot read " + kState + ": Is a directory (os error 21)", ""},
        CannotTell{"TcMissing", [](Case& c) { c.missing_tools = {"tc"}; },
                   "failed to execute tc: No such file or directory (os error 2)", ""},
        CannotTell{"BpftoolMissing", [](Case& c) { c.missing_tools = {"bpftool"}; },
                   "failed to execute bpftool: No such file or directory (os error 2)",
                   lines({kQdisc, kFilters0, kFilters1})},
        CannotTell{"TcRefusesToShow",
                   [](Case& c) {
                       c.tools.insert(c.tools.begin(), {.call = kQdisc, .status = "1", .err = "Error: no qdiscs.\\n"});
                   },
                   kQdisc + " failed: Error: no qdiscs.", lines({kQdisc})},
        CannotTell{"TcPrintsWhatIsNoListing",
                   [](Case& c) {
                       // What a tc without JSON output would print.
                       c.tools.insert(c.tools.begin(), {.call = kFilters0, .status = "0",
                                                        .out = "filter protocol ip pref 20002 flower chain 0\\n"});
                   },
                   "cannot read what " + kFilters0 + " printed: expected ident at line 1 column 2",
                   lines({kQdisc, kFilters0})},
        CannotTell{"BpftoolWithoutRights",
                   [](Case& c) { c.tools.insert(c.tools.begin(), replay(kRules, kBpftoolNotRoot, "255")); },
                   kRules + " failed: bpf obj get (/sys/fs/bpf/tessaro/maps): Permission denied",
                   lines({kQdisc, kFilters0, kFilters1, kProg, kNet, kRules})},
        CannotTell{"MapOfAnotherLayout",
                   [](Case& c) {
                       c.tools.insert(c.tools.begin(), {.call = kRules, .status = "0",
                                                        .out = R"([{"key":["0x02"],"value":["0x0a"]}]\n)"});
                   },
                   kRulesPath + " holds an element that is not a 12-byte key with a 4-byte value",
                   lines({kQdisc, kFilters0, kFilters1, kProg, kNet, kRules})},
        CannotTell{"UnknownArgument", [](Case& c) { c.args = {"--yaml"}; },
                   "unknown argument '--yaml' (usage: tessaro-status [--json | --metrics] [--metrics-file PATH])", ""},
        CannotTell{"JsonAndMetrics", [](Case& c) { c.args = {"--metrics", "--json"}; },
                   "--json and --metrics cannot be combined: each prints one document", ""},
        CannotTell{"MetricsFileWithoutPath", [](Case& c) { c.args = {"--json", "--metrics-file"}; },
                   "--metrics-file needs a path (usage: tessaro-status [--json | --metrics] [--metrics-file PATH])",
                   ""},
        CannotTell{"MetricsFileTwice",
                   [](Case& c) { c.args = {"--metrics-file", "/opt/a.prom", "--metrics-file=/opt/b.prom"}; },
                   "--metrics-file is given twice", ""}));

}  // namespace
}  // namespace tessaro::blackbox
