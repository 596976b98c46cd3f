#include "status/status_metrics.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

ShownFilter filter(std::uint64_t packets, std::uint64_t bytes) {
    ShownFilter shown;
    shown.packets = packets;
    shown.bytes = bytes;
    return shown;
}

ImpliedEntry implied(bool present, std::optional<IngressHits> hits) {
    ImpliedEntry entry;
    entry.present = present;
    entry.hits = hits;
    return entry;
}

PairStatus pair(std::int64_t rule_id, std::string iface) {
    PairStatus status;
    status.pair = {rule_id, std::move(iface)};
    status.interface_exists = true;
    return status;
}

TEST(StatusMetrics, EveryPairWithWhatItHasAndTheDriftAndWarningsByKind) {
    StatusReport report;
    // In place, with traffic both ways.
    PairStatus& in_place = report.pairs.emplace_back(pair(1, "eth0"));
    in_place.filters = {filter(4, 196)};
    in_place.entries = {implied(true, IngressHits{3, 147})};
    in_place.xdp_ok = true;
    // Sharing its preference with another rule: both filters count, and
    // the hits of the entries the map holds; one entry is missing.
    PairStatus& shared = report.pairs.emplace_back(pair(22769, "eth0"));
    shared.filters = {filter(1, 10), filter(2, 20)};
    shared.entries = {implied(true, IngressHits{5, 50}), implied(false, std::nullopt)};
    shared.xdp_ok = true;
    // Its interface is gone: nothing present, no counters.
    PairStatus& gone = report.pairs.emplace_back(pair(3, "eth1"));
    gone.interface_exists = false;
    // An XDP object without a counter map: no hit counters.
    PairStatus& uncounted = report.pairs.emplace_back(pair(-4, "eth0"));
    uncounted.filters = {filter(0, 0)};
    uncounted.entries = {implied(true, std::nullopt)};
    report.drift = {{kDriftNoEntry, 22769, "eth0", ""},
                    {kDriftNoInterface, 3, "eth1", ""},
                    {kDriftNoXdp, -4, "eth0", ""},
                    {kDriftStrayEntry, std::nullopt, std::nullopt, ""},
                    {kDriftStrayEntry, std::nullopt, "eth2", ""}};
    report.warnings = {{kWarningSharedKey, "eth0", {1, 5}, {}, true, ""}};

    EXPECT_EQ(status_metrics(report, 1734000000),
              "# HELP tessaro_status_up Whether tessaro-status could read the state file and the host (1), or "
              "cannot tell (0).\n"
              "# TYPE tessaro_status_up gauge\n"
              "tessaro_status_up 1\n"
              "# HELP tessaro_status_reading_timestamp_seconds When the reading ended, in seconds since the Unix "
              "epoch.\n"
              "# TYPE tessaro_status_reading_timestamp_seconds gauge\n"
              "tessaro_status_reading_timestamp_seconds 1734000000\n"
              "# HELP tessaro_drift_points Points in which the host differs from the engine's state file, by kind "
              "(see tessaro-status(8)).\n"
              "# TYPE tessaro_drift_points gauge\n"
              "tessaro_drift_points{kind=\"interface_missing\"} 1\n"
              "tessaro_drift_points{kind=\"filter_missing\"} 0\n"
              "tessaro_drift_points{kind=\"filter_without_checksum_action\"} 0\n"
              "tessaro_drift_points{kind=\"entry_missing\"} 1\n"
              "tessaro_drift_points{kind=\"xdp_missing\"} 1\n"
              "tessaro_drift_points{kind=\"filter_unexplained\"} 0\n"
              "tessaro_drift_points{kind=\"entry_without_program\"} 2\n"
              "tessaro_drift_points{kind=\"xdp_unexplained\"} 0\n"
              "# HELP tessaro_warnings Warnings about the rule set the engine applied (not differences from its "
              "state file), by kind (see tessaro-status(8)).\n"
              "# TYPE tessaro_warnings gauge\n"
              "tessaro_warnings{kind=\"ingress_key_shared\"} 1\n"
              "# HELP tessaro_egress_filter_present Whether an engine filter is at the rule's preference on the "
              "interface's egress hook (1) or not (0).\n"
              "# TYPE tessaro_egress_filter_present gauge\n"
              "tessaro_egress_filter_present{rule_id=\"1\",interface=\"eth0\"} 1\n"
              "tessaro_egress_filter_present{rule_id=\"22769\",interface=\"eth0\"} 1\n"
              "tessaro_egress_filter_present{rule_id=\"3\",interface=\"eth1\"} 0\n"
              "tessaro_egress_filter_present{rule_id=\"-4\",interface=\"eth0\"} 1\n"
              "# HELP tessaro_ingress_entry_present Whether the rule map holds every entry the pair's egress "
              "filters name (1), or not, or no filter names one (0).\n"
              "# TYPE tessaro_ingress_entry_present gauge\n"
              "tessaro_ingress_entry_present{rule_id=\"1\",interface=\"eth0\"} 1\n"
              "tessaro_ingress_entry_present{rule_id=\"22769\",interface=\"eth0\"} 0\n"
              "tessaro_ingress_entry_present{rule_id=\"3\",interface=\"eth1\"} 0\n"
              "tessaro_ingress_entry_present{rule_id=\"-4\",interface=\"eth0\"} 1\n"
              "# HELP tessaro_xdp_present Whether the pinned XDP program runs on the interface in driver mode (1) "
              "or not (0).\n"
              "# TYPE tessaro_xdp_present gauge\n"
              "tessaro_xdp_present{rule_id=\"1\",interface=\"eth0\"} 1\n"
              "tessaro_xdp_present{rule_id=\"22769\",interface=\"eth0\"} 1\n"
              "tessaro_xdp_present{rule_id=\"3\",interface=\"eth1\"} 0\n"
              "tessaro_xdp_present{rule_id=\"-4\",interface=\"eth0\"} 0\n"
              "# HELP tessaro_egress_packets_total Packets the egress filters at the rule's preference rewrote, "
              "since they were added.\n"
              "# TYPE tessaro_egress_packets_total counter\n"
              "tessaro_egress_packets_total{rule_id=\"1\",interface=\"eth0\"} 4\n"
              "tessaro_egress_packets_total{rule_id=\"22769\",interface=\"eth0\"} 3\n"
              "tessaro_egress_packets_total{rule_id=\"-4\",interface=\"eth0\"} 0\n"
              "# HELP tessaro_egress_bytes_total Bytes the egress filters at the rule's preference rewrote, since "
              "they were added.\n"
              "# TYPE tessaro_egress_bytes_total counter\n"
              "tessaro_egress_bytes_total{rule_id=\"1\",interface=\"eth0\"} 196\n"
              "tessaro_egress_bytes_total{rule_id=\"22769\",interface=\"eth0\"} 30\n"
              "tessaro_egress_bytes_total{rule_id=\"-4\",interface=\"eth0\"} 0\n"
              "# HELP tessaro_ingress_hits_packets_total Replies the XDP program rewrote through the map entries "
              "the pair's filters name, since it was loaded.\n"
              "# TYPE tessaro_ingress_hits_packets_total counter\n"
              "tessaro_ingress_hits_packets_total{rule_id=\"1\",interface=\"eth0\"} 3\n"
              "tessaro_ingress_hits_packets_total{rule_id=\"22769\",interface=\"eth0\"} 5\n"
              "# HELP tessaro_ingress_hits_bytes_total Bytes of the replies the XDP program rewrote through those "
              "entries, since it was loaded.\n"
              "# TYPE tessaro_ingress_hits_bytes_total counter\n"
              "tessaro_ingress_hits_bytes_total{rule_id=\"1\",interface=\"eth0\"} 147\n"
              "tessaro_ingress_hits_bytes_total{rule_id=\"22769\",interface=\"eth0\"} 50\n");
}

TEST(StatusMetrics, AnEmptyStateHasNoPairFamilies) {
    const std::string text = status_metrics(StatusReport{}, 7);
    EXPECT_NE(text.find("tessaro_drift_points{kind=\"xdp_unexplained\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("tessaro_warnings{kind=\"ingress_key_shared\"} 0\n"), std::string::npos);
    EXPECT_EQ(text.find("rule_id"), std::string::npos);
    EXPECT_EQ(text.find("_present"), std::string::npos);
}

TEST(StatusMetrics, AFailedReadingSaysSoAndWhen) {
    EXPECT_EQ(status_metrics_failed(1734000000),
              "# HELP tessaro_status_up Whether tessaro-status could read the state file and the host (1), or "
              "cannot tell (0).\n"
              "# TYPE tessaro_status_up gauge\n"
              "tessaro_status_up 0\n"
              "# HELP tessaro_status_reading_timestamp_seconds When the reading ended, in seconds since the Unix "
              "epoch.\n"
              "# TYPE tessaro_status_reading_timestamp_seconds gauge\n"
              "tessaro_status_reading_timestamp_seconds 1734000000\n");
}

TEST(MetricsLabelValue, EscapesWhatTheFormatAsksAndMakesTheRestUtf8) {
    const struct {
        std::string_view text;
        std::string label;
    } cases[] = {
        {"eth0", R"("eth0")"},
        {R"(a\b)", R"("a\\b")"},
        {R"(a"b)", R"("a\"b")"},
        {"a\nb", R"("a\nb")"},
        {"a\tb\rc", "\"a\tb\rc\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"x\xff", "\"x\xef\xbf\xbd\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(metrics_label_value(c.text), c.label) << c.text;
}

}  // namespace
}  // namespace tessaro
