#include "status/status_metrics.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "host/text.h"

namespace tessaro {
namespace {

struct Sample {
    std::string labels;  // `{...}` or empty
    std::string value;
};

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::vector<Sample>& samples) {
    // A family without samples is left out: it would say nothing.
    if (samples.empty()) return;
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    for (const Sample& sample : samples) {
        out += name;
        out += sample.labels;
        out += ' ';
        out += sample.value;
        out += '\n';
    }
}

void reading_families(std::string& out, bool up, std::int64_t reading_time) {
    family(out, "tessaro_status_up", "gauge",
           "Whether tessaro-status could read the state file and the host (1), or cannot tell (0).",
           {{"", up ? "1" : "0"}});
    family(out, "tessaro_status_reading_timestamp_seconds", "gauge",
           "When the reading ended, in seconds since the Unix epoch.",
           {{"", std::to_string(reading_time)}});
}

// One sample per kind of `kinds`, 0 for a kind `found` lacks: the kinds are
// a fixed set, so a label value is never anything else.
template <class Finding, std::size_t N>
std::vector<Sample> count_by_kind(const std::vector<Finding>& found,
                                  const std::array<const char*, N>& kinds) {
    std::vector<Sample> samples;
    for (const char* kind : kinds) {
        const auto count =
            std::ranges::count_if(found, [&](const Finding& f) { return f.kind == kind; });
        samples.push_back({"{kind=\"" + std::string(kind) + "\"}", std::to_string(count)});
    }
    return samples;
}

std::string pair_labels(const PairStatus& status) {
    return "{rule_id=\"" + std::to_string(status.pair.rule_id) +
           "\",interface=" + metrics_label_value(status.pair.interface) + "}";
}

std::string flag(bool value) { return value ? "1" : "0"; }

struct Counters {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
};

std::optional<Counters> egress_counters(const PairStatus& status) {
    if (status.filters.empty()) return std::nullopt;
    Counters sum;
    for (const auto& filter : status.filters) {
        sum.packets += filter.packets;
        sum.bytes += filter.bytes;
    }
    return sum;
}

std::optional<Counters> hit_counters(const PairStatus& status) {
    std::optional<Counters> sum;
    for (const auto& implied : status.entries) {
        if (!implied.present || !implied.hits) continue;
        if (!sum) sum.emplace();
        sum->packets += implied.hits->packets;
        sum->bytes += implied.hits->bytes;
    }
    return sum;
}

bool entry_present(const PairStatus& status) {
    return !status.entries.empty() &&
           std::ranges::all_of(status.entries,
                               [](const ImpliedEntry& implied) { return implied.present; });
}

}  // namespace

std::string metrics_label_value(std::string_view text) {
    std::string value = "\"";
    for (const char c : lossy_utf8(text)) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '"') {
            value += "\\\"";
        } else if (c == '\n') {
            value += "\\n";
        } else {
            value += c;
        }
    }
    return value + "\"";
}

std::string status_metrics_failed(std::int64_t reading_time) {
    std::string out;
    reading_families(out, false, reading_time);
    return out;
}

std::string status_metrics(const StatusReport& report, std::int64_t reading_time) {
    std::string out;
    reading_families(out, true, reading_time);

    family(out, "tessaro_drift_points", "gauge",
           "Points in which the host differs from the engine's state file, by kind (see "
           "tessaro-status(8)).",
           count_by_kind(report.drift, kDriftKinds));
    family(out, "tessaro_warnings", "gauge",
           "Warnings about the rule set the engine applied (not differences from its state file), "
           "by kind (see tessaro-status(8)).",
           count_by_kind(report.warnings, kWarningKinds));

    std::vector<Sample> filter, entry, xdp, egress_packets, egress_bytes, hit_packets, hit_bytes;
    for (const PairStatus& status : report.pairs) {
        const std::string labels = pair_labels(status);
        filter.push_back({labels, flag(!status.filters.empty())});
        entry.push_back({labels, flag(entry_present(status))});
        xdp.push_back({labels, flag(status.xdp_ok)});
        if (const auto sum = egress_counters(status)) {
            egress_packets.push_back({labels, std::to_string(sum->packets)});
            egress_bytes.push_back({labels, std::to_string(sum->bytes)});
        }
        if (const auto sum = hit_counters(status)) {
            hit_packets.push_back({labels, std::to_string(sum->packets)});
            hit_bytes.push_back({labels, std::to_string(sum->bytes)});
        }
    }
    family(out, "tessaro_egress_filter_present", "gauge",
           "Whether an engine filter is at the rule's preference on the interface's egress hook "
           "(1) or not (0).",
           filter);
    family(out, "tessaro_ingress_entry_present", "gauge",
           "Whether the rule map holds every entry the pair's egress filters name (1), or not, or "
           "no filter names "
           "one (0).",
           entry);
    family(out, "tessaro_xdp_present", "gauge",
           "Whether the pinned XDP program runs on the interface in driver mode (1) or not (0).",
           xdp);
    family(out, "tessaro_egress_packets_total", "counter",
           "Packets the egress filters at the rule's preference rewrote, since they were added.",
           egress_packets);
    family(out, "tessaro_egress_bytes_total", "counter",
           "Bytes the egress filters at the rule's preference rewrote, since they were added.",
           egress_bytes);
    family(out, "tessaro_ingress_hits_packets_total", "counter",
           "Replies the XDP program rewrote through the map entries the pair's filters name, since "
           "it was loaded.",
           hit_packets);
    family(
        out, "tessaro_ingress_hits_bytes_total", "counter",
        "Bytes of the replies the XDP program rewrote through those entries, since it was loaded.",
        hit_bytes);
    return out;
}

}  // namespace tessaro
