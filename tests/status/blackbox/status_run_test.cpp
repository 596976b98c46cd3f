// tessaro-status run as an operator runs it, in the black-box sandbox: the
// state file in the runtime directory beside it, and tc and bpftool stand-ins
// that replay what the real tools printed on real kernels
// (tests/status/fixtures).  Every case also checks that nothing but showing
// and dumping was asked of the tools, and that the state file and the BPF
// filesystem are left as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "sandbox_run.h"

namespace tessaro::blackbox {
namespace {

const std::string kFixtures = TESSARO_STATUS_FIXTURES;

std::string fixture(const std::string& name) {
    std::ifstream file(kFixtures + "/" + name, std::ios::binary);
    if (!file) ADD_FAILURE() << "missing fixture " << name;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The stand-in prints its output with printf %b, one rule a line.
std::string printf_b_text(const std::string& bytes) {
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

ToolRule replay(const std::string& call, const std::string& name, std::string status = "0") {
    return {.call = call, .status = std::move(status), .out = printf_b_text(fixture(name))};
}

const std::string kQdisc = "tc -j qdisc show";
const std::string kFilters0 = "tc -s -j filter show dev eth0 egress";
const std::string kFilters1 = "tc -s -j filter show dev eth1 egress";
const std::string kProg = "bpftool -j prog show pinned /sys/fs/bpf/tessaro/xdp_ingress_prog";
const std::string kNet = "bpftool -j net show";
const std::string kRules = "bpftool -j map dump pinned /sys/fs/bpf/tessaro/maps/ingress_rules";
const std::string kHits = "bpftool -j map dump pinned /sys/fs/bpf/tessaro/maps/ingress_hits";
const std::string kPins =
    "tessaro/\ntessaro/maps/\ntessaro/maps/ingress_hits\ntessaro/maps/ingress_rules\ntessaro/xdp_ingress_prog\n";

// The host of the fixture folder `moment` ("applied", "drifted"): its
// interfaces, pins and state file, and stand-ins replaying its tools.
Case host_at(const std::string& moment, const std::string& eth1_ifindex) {
    Case c;
    c.program = TESSARO_STATUS;
    c.exe = "/opt/tessaro/bin/tessaro-status";
    c.args = {};
    c.env = {};  // an operator's shell: no launch marker, no token
    c.with_interface("lo", "1").with_interface("eth0", "2").with_interface("eth1", eth1_ifindex);
    c.with_state(fixture(moment + "/state.json"));
    for (const char* pin : {"xdp_ingress_prog", "maps/ingress_rules", "maps/ingress_hits"}) {
        c.files[std::string("/sys/fs/bpf/tessaro/") + pin] = "";
    }
    c.with_tool(replay(kQdisc, moment + "/tc-qdisc.json"))
        .with_tool(replay(kFilters0, moment + "/tc-filter-eth0.json"))
        .with_tool(replay(kProg, moment + "/bpftool-prog.json"))
        .with_tool(replay(kNet, moment + "/bpftool-net.json"))
        .with_tool(replay(kRules, moment + "/bpftool-rules.json"))
        .with_tool(replay(kHits, moment + "/bpftool-hits.json"));
    if (moment == "applied") c.with_tool(replay(kFilters1, moment + "/tc-filter-eth1.json"));
    return c;
}

Case applied() { return host_at("applied", "3"); }
Case drifted() { return host_at("drifted", "4"); }

std::string lines(std::initializer_list<std::string> calls) {
    std::string text;
    for (const auto& call : calls) text += call + "\n";
    return text;
}

const std::string kAppliedCalls = lines({kQdisc, kFilters0, kFilters1, kProg, kNet, kRules, kHits});
const std::string kDriftedCalls = lines({kQdisc, kFilters0, kProg, kNet, kRules, kHits});
const std::string kState = "/opt/tessaro/runtime/source_ip_engine_state.json";

void expect_status(const Case& c, const std::string& out, int status, const std::string& calls,
                   const std::string& err = "") {
    auto state = c.files.find(kStateFile);
    expect_run(c, {.out = out,
                   .err = err,
                   .status = status,
                   .calls = calls,
                   .state = state == c.files.end() ? std::nullopt : std::optional(state->second),
                   .bpffs = c.files.contains("/sys/fs/bpf/tessaro/xdp_ingress_prog") ? kPins : ""});
}

TEST(StatusRun, AfterTheApplyEveryPairIsInPlaceWithItsCounters) {
    expect_status(applied(),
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

TEST(StatusRun, AfterTheApplyAsJson) {
    Case c = applied();
    c.args = {"--json"};
    const std::string xdp = R"("xdp":{"mode":"driver","prog_id":11003,"pinned":true},"xdp_ok":true})";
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
            R"("drift":[]})"
            "\n",
        0, kAppliedCalls);
}

TEST(StatusRun, DriftIsNamedPointByPoint) {
    expect_status(drifted(),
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
                  "  rule 3 on eth1: no egress filter at preference 20006\n"
                  "  rule 3 on eth1: no XDP program is attached\n"
                  "  eth0: filter at preference 20100 (to 10.77.50.77) belongs to no rule of the state\n"
                  "  ifindex 3: ingress entry 203.0.113.5 all -> 10.77.52.3 on an interface without the XDP program\n"
                  "\n"
                  "the host differs from the state in 6 points\n",
                  1, kDriftedCalls);
}

TEST(StatusRun, DriftAsJsonGivesEachPointItsKind) {
    Case c = drifted();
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
              R"({"kind":"filter_missing","rule_id":3,"interface":"eth1","text":"rule 3 on eth1: no egress filter at preference 20006"},)"
              R"({"kind":"xdp_missing","rule_id":3,"interface":"eth1","text":"rule 3 on eth1: no XDP program is attached"},)"
              R"({"kind":"filter_unexplained","rule_id":null,"interface":"eth0","text":"eth0: filter at preference 20100 (to 10.77.50.77) belongs to no rule of the state"},)"
              R"({"kind":"entry_without_program","rule_id":null,"interface":"","text":"ifindex 3: ingress entry 203.0.113.5 all -> 10.77.52.3 on an interface without the XDP program"}]})"
              "\n");
    EXPECT_NE(got->out.find(R"({"interface":null,"ifindex":3,"source":"203.0.113.5","protocol":0,"port":0,)"
                            R"("rewrite":"10.77.52.3","hits":{"packets":2,"bytes":98},"program_attached":false,"implied":false})"),
              std::string::npos)
        << got->out;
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
                   [](Case& c) { c.tools.insert(c.tools.begin(), replay(kRules, "bpftool-not-root.json", "255")); },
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
                   "unknown argument '--yaml' (usage: tessaro-status [--json])", ""}));

}  // namespace
}  // namespace tessaro::blackbox
