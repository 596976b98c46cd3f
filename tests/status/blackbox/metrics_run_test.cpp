// tessaro-status --metrics and --metrics-file run as an operator (or a timer)
// runs them, in the black-box sandbox with the hosts of tests/status/fixtures.
// What it prints or writes is read back with Debian's python3-prometheus-client
// parser (tests/status/metrics_parse.py), which also refuses a family without
// HELP or TYPE, a foreign prefix or label, and a counter without _total.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sandbox_run.h"
#include "status_hosts.h"

namespace tessaro::blackbox {
namespace {

// What the parser makes of `document` (see metrics_parse.py); a failure of
// the parser fails the test with its message.
std::string parsed(const std::string& document) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tessaro-metrics-" + std::to_string(::getpid()) + ".prom");
    std::ofstream(file, std::ios::binary) << document;
    const std::string command =
        std::string("'") + TESSARO_PYTHON + "' '" + TESSARO_METRICS_PARSE + "' '" + file.string() + "' 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pipe == nullptr ? -1 : ::pclose(pipe);
    std::filesystem::remove(file);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the parser refused the document:\n" << out << "\n--- document:\n" << document;
    }
    return out;
}

std::string family(const std::string& name, const std::string& type, std::initializer_list<std::string> samples) {
    const std::string sample_name = type == "counter" ? name + "_total" : name;
    std::string text = name + " " + type + "\n";
    for (const auto& sample : samples) text += "  " + sample_name + sample + "\n";
    return text;
}

// The samples of one family over the fixtures' pairs, in state order:
// rule 1, 2 and 3 on eth0, rule 3 on eth1, then rule 4 on eth0 where the
// moment has it (an empty value: no sample).
std::string per_pair(const std::string& name, const std::string& type, std::initializer_list<std::string> values) {
    std::string text = name + " " + type + "\n";
    const std::string sample_name = type == "counter" ? name + "_total" : name;
    const char* const pairs[] = {R"({interface="eth0",rule_id="1"})", R"({interface="eth0",rule_id="2"})",
                                 R"({interface="eth0",rule_id="3"})", R"({interface="eth1",rule_id="3"})",
                                 R"({interface="eth0",rule_id="4"})"};
    if (values.size() > std::size(pairs)) ADD_FAILURE() << name << ": more values than pairs";
    const char* const* labels = pairs;
    for (const std::string& value : values) {
        if (!value.empty()) text += "  " + sample_name + *labels + " " + value + "\n";
        ++labels;
    }
    return text;
}

const std::string kReading = family("tessaro_status_up", "gauge", {" 1"}) +
                             family("tessaro_status_reading_timestamp_seconds", "gauge", {" <time>"});
const std::string kFailedReading = family("tessaro_status_up", "gauge", {" 0"}) +
                                   family("tessaro_status_reading_timestamp_seconds", "gauge", {" <time>"});

std::string drift_points(int interface, int filter, int old_filter, int entry, int xdp, int stray_filter,
                         int stray_entry, int stray_xdp) {
    const auto kind = [](const char* name, int count) {
        return std::string(R"({kind=")") + name + "\"} " + std::to_string(count);
    };
    return family("tessaro_drift_points", "gauge",
                  {kind("interface_missing", interface), kind("filter_missing", filter),
                   kind("filter_without_checksum_action", old_filter), kind("entry_missing", entry),
                   kind("xdp_missing", xdp), kind("filter_unexplained", stray_filter),
                   kind("entry_without_program", stray_entry), kind("xdp_unexplained", stray_xdp)});
}

std::string warnings(int shared_key) {
    return family("tessaro_warnings", "gauge", {R"({kind="ingress_key_shared"} )" + std::to_string(shared_key)});
}

// The fixtures right after the apply and the traffic, as the parser reads them.
const std::string kAppliedMetrics =
    kReading + drift_points(0, 0, 0, 0, 0, 0, 0, 0) + warnings(0) +
    per_pair("tessaro_egress_filter_present", "gauge", {"1", "1", "1", "1"}) +
    per_pair("tessaro_ingress_entry_present", "gauge", {"1", "1", "1", "1"}) +
    per_pair("tessaro_xdp_present", "gauge", {"1", "1", "1", "1"}) +
    per_pair("tessaro_egress_packets", "counter", {"4", "0", "0", "2"}) +
    per_pair("tessaro_egress_bytes", "counter", {"196", "0", "0", "98"}) +
    per_pair("tessaro_ingress_hits_packets", "counter", {"3", "0", "0", "2"}) +
    per_pair("tessaro_ingress_hits_bytes", "counter", {"147", "0", "0", "98"});

const std::string kMetricsFile = "/opt/metrics/tessaro.prom";

Case with_metrics_file(Case c) {
    c.args = {"--metrics-file", kMetricsFile};
    c.setup = "mkdir -p /opt/metrics\n";
    c.umask = "077";
    c.collect = {kMetricsFile};
    return c;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The readings of the tools' output, over every release's captures.
class MetricsReading : public ::testing::TestWithParam<ToolRelease> {};

INSTANTIATE_TEST_SUITE_P(Releases, MetricsReading, ::testing::ValuesIn(kToolReleases), release_name);

TEST_P(MetricsReading, AfterTheApplyEveryPairWithWhatIsInPlaceAndItsCounters) {
    Case c = applied(GetParam().name);
    c.args = {"--metrics"};
    const std::int64_t before = unix_now();
    const auto got = run_case(c);
    const std::int64_t after = unix_now();
    if (!got) return;
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->err, "");
    EXPECT_EQ(got->calls, kAppliedCalls);
    EXPECT_EQ(parsed(got->out), kAppliedMetrics);
    const std::string time_line = "\ntessaro_status_reading_timestamp_seconds ";
    const auto at = got->out.find(time_line);
    ASSERT_NE(at, std::string::npos) << got->out;
    const std::int64_t time = std::stoll(got->out.substr(at + time_line.size()));
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
}

TEST_P(MetricsReading, DriftIsCountedByKindAndShowsInThePairs) {
    Case c = drifted(GetParam().name);
    c.args = {"--metrics"};
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 1);
    EXPECT_EQ(got->err, "");
    EXPECT_EQ(got->calls, kDriftedCalls);
    // Rule 1's entry deleted, rule 2's filter deleted, rule 3's filter on
    // eth0 without the checksum action, eth1 recreated without filter and
    // program; its old entry and a stray filter count as drift only.
    EXPECT_EQ(parsed(got->out),
              kReading + drift_points(0, 2, 1, 1, 1, 1, 1, 0) + warnings(0) +
                  per_pair("tessaro_egress_filter_present", "gauge", {"1", "0", "1", "0"}) +
                  per_pair("tessaro_ingress_entry_present", "gauge", {"0", "0", "1", "0"}) +
                  per_pair("tessaro_xdp_present", "gauge", {"1", "1", "1", "0"}) +
                  per_pair("tessaro_egress_packets", "counter", {"4", "", "0", ""}) +
                  per_pair("tessaro_egress_bytes", "counter", {"196", "", "0", ""}) +
                  per_pair("tessaro_ingress_hits_packets", "counter", {"", "", "0", ""}) +
                  per_pair("tessaro_ingress_hits_bytes", "counter", {"", "", "0", ""}));
}

TEST_P(MetricsReading, ASharedMapKeyIsAWarningAndItsHitsShowForEachRule) {
    Case c = shared(GetParam().name);
    c.args = {"--metrics"};
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->err, "");
    EXPECT_EQ(got->calls, kAppliedCalls);
    EXPECT_EQ(parsed(got->out),
              kReading + drift_points(0, 0, 0, 0, 0, 0, 0, 0) + warnings(1) +
                  per_pair("tessaro_egress_filter_present", "gauge", {"1", "1", "1", "1", "1"}) +
                  per_pair("tessaro_ingress_entry_present", "gauge", {"1", "1", "1", "1", "1"}) +
                  per_pair("tessaro_xdp_present", "gauge", {"1", "1", "1", "1", "1"}) +
                  per_pair("tessaro_egress_packets", "counter", {"0", "0", "0", "0", "0"}) +
                  per_pair("tessaro_egress_bytes", "counter", {"0", "0", "0", "0", "0"}) +
                  per_pair("tessaro_ingress_hits_packets", "counter", {"3", "0", "0", "0", "3"}) +
                  per_pair("tessaro_ingress_hits_bytes", "counter", {"147", "0", "0", "0", "147"}));
}

TEST(MetricsRun, CannotTellIsUpZeroOnStandardOutputAndWhyOnStandardError) {
    Case c = applied();
    c.args = {"--metrics"};
    c.tools.insert(c.tools.begin(), replay(kRules, kBpftoolNotRoot, "255"));
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 2);
    EXPECT_EQ(got->err, "tessaro-status: " + kRules + " failed: bpf obj get (/sys/fs/bpf/tessaro/maps): Permission denied\n");
    EXPECT_EQ(parsed(got->out), kFailedReading);
}

TEST(MetricsRun, TheFileGetsTheDocumentWithMode0644AndNothingIsPrinted) {
    const auto got = run_case(with_metrics_file(applied()));
    if (!got) return;
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->out, "");
    EXPECT_EQ(got->err, "");
    EXPECT_EQ(got->calls, kAppliedCalls);
    ASSERT_TRUE(got->collected.contains(kMetricsFile));
    EXPECT_EQ(parsed(got->collected.at(kMetricsFile)), kAppliedMetrics);
    // Under a creation mask of 077, and no temporary file left beside it.
    EXPECT_EQ(got->collected_dirs, kMetricsFile + " 644 f\n");
}

TEST(MetricsRun, OneReadingServesTheFileAndTheJsonLine) {
    Case c = with_metrics_file(drifted());
    c.args.push_back("--json");
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 1);
    EXPECT_EQ(got->calls, kDriftedCalls);
    EXPECT_TRUE(got->out.starts_with(R"({"state_file":")")) << got->out;
    ASSERT_TRUE(got->collected.contains(kMetricsFile));
    EXPECT_NE(parsed(got->collected.at(kMetricsFile)).find(R"(tessaro_drift_points{kind="filter_missing"} 2)"),
              std::string::npos);
}

TEST(MetricsRun, AFailedReadingStillReplacesTheFileSayingSo) {
    Case c = with_metrics_file(applied());
    c.with_state("{\"applied\": 1}");
    c.setup += "echo 'tessaro_status_up 1' > " + kMetricsFile + "\n";
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 2);
    EXPECT_EQ(got->out, "");
    EXPECT_EQ(got->err, "tessaro-status: " + kState + " is not a state document\n");
    EXPECT_EQ(got->calls, "");
    ASSERT_TRUE(got->collected.contains(kMetricsFile));
    EXPECT_EQ(parsed(got->collected.at(kMetricsFile)), kFailedReading);
    EXPECT_EQ(got->collected_dirs, kMetricsFile + " 644 f\n");
}

TEST(MetricsRun, AFileThatCannotBeWrittenIsExitStatus2WithTheReason) {
    const struct {
        const char* name;
        std::string path;
        bool reading_fails;
        std::string err;
        std::string calls;
    } cases[] = {
        {"no such directory", "/opt/none/tessaro.prom", false,
         "tessaro-status: cannot write the metrics file /opt/none/tessaro.prom: No such file or directory (os error 2)\n",
         kAppliedCalls},
        {"a directory", "/opt/metrics", false,
         "tessaro-status: cannot write the metrics file /opt/metrics: Is a directory (os error 21)\n", kAppliedCalls},
        {"and the reading fails", "/opt/none/tessaro.prom", true,
         "tessaro-status: " + kState + " is not a state document\n"
         "tessaro-status: cannot write the metrics file /opt/none/tessaro.prom: No such file or directory (os error 2)\n",
         ""},
    };
    for (const auto& each : cases) {
        Case c = with_metrics_file(applied());
        c.args = {"--metrics-file", each.path, "--json"};
        c.setup += "touch /opt/metrics/other.prom\n";
        if (each.reading_fails) c.with_state("[]");
        const auto got = run_case(c);
        if (!got) return;
        EXPECT_EQ(got->status, 2) << each.name;
        EXPECT_EQ(got->out, "") << each.name;
        EXPECT_EQ(got->err, each.err) << each.name;
        EXPECT_EQ(got->calls, each.calls) << each.name;
        EXPECT_EQ(got->collected_dirs, "/opt/metrics/other.prom 644 f\n") << each.name;
    }
}

TEST(MetricsRun, InterfaceNamesAreEscapedInTheirLabels) {
    // Names from the host and from the state file: a quote and a backslash
    // (a valid interface name), and a line feed (only a state can hold it).
    Case c = applied();
    c.args = {"--metrics"};
    c.with_interface("we\"ird\\", "7");
    c.with_state(R"({"applied": [{"rule_id": 5, "interface": "we\"ird\\"}, {"rule_id": 6, "interface": "new\nline"}]})");
    const auto got = run_case(c);
    if (!got) return;
    EXPECT_EQ(got->status, 1);
    EXPECT_NE(got->out.find("tessaro_egress_filter_present{rule_id=\"5\",interface=\"we\\\"ird\\\\\"} 0\n"),
              std::string::npos)
        << got->out;
    EXPECT_NE(got->out.find("tessaro_egress_filter_present{rule_id=\"6\",interface=\"new\\nline\"} 0\n"),
              std::string::npos)
        << got->out;
    const std::string families = parsed(got->out);
    EXPECT_NE(families.find("  tessaro_xdp_present{interface=\"new\\nline\",rule_id=\"6\"} 0\n"), std::string::npos)
        << families;
    EXPECT_NE(families.find("  tessaro_xdp_present{interface=\"we\\\"ird\\\\\",rule_id=\"5\"} 0\n"), std::string::npos)
        << families;
}

}  // namespace
}  // namespace tessaro::blackbox
