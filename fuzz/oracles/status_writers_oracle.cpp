#include "oracles/status_writers_oracle.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oracles/byte_source.h"
#include "oracles/json_tree.h"
#include "oracles/prometheus_text.h"
#include "oracles/shown_text.h"
#include "oracles/utf8_form.h"
#include "status/status_check.h"
#include "status/status_json.h"
#include "status/status_metrics.h"

namespace fuzz {
namespace {

using tessaro::fail;
using tessaro::Status;
using tessaro::StatusReport;

// ---------------------------------------------------------------------------
// A report from the input

std::string name(ByteSource& in) {
    switch (in.below(4)) {
        case 0: return "eth0";
        case 1: return "eth1";
        default: return in.text(16);
    }
}

tessaro::Ipv4 address(ByteSource& in) { return {in.byte(), in.byte(), in.byte(), in.byte()}; }

tessaro::IngressEntry ingress_entry(ByteSource& in) {
    tessaro::IngressEntry entry;
    entry.ifindex = in.flag() ? in.byte() : in.u32();
    entry.source = address(in);
    entry.rewrite = address(in);
    entry.port = in.u16();
    entry.protocol = in.byte();
    return entry;
}

std::optional<tessaro::IngressHits> hits(ByteSource& in) {
    if (in.flag()) return std::nullopt;
    return tessaro::IngressHits{in.u64(), in.u64()};
}

std::uint64_t counter(ByteSource& in) { return in.flag() ? in.byte() : in.u64(); }

tessaro::PairStatus pair_status(ByteSource& in) {
    tessaro::PairStatus status;
    status.pair.rule_id = static_cast<std::int64_t>(in.flag() ? in.byte() : in.u64());
    status.pair.interface = name(in);
    status.pref = in.u32();
    status.interface_exists = in.flag();
    for (std::size_t n = in.below(3); n > 0; --n) {
        tessaro::ShownFilter& filter = status.filters.emplace_back();
        filter.packets = counter(in);
        filter.bytes = counter(in);
    }
    for (std::size_t n = in.below(3); n > 0; --n) status.sharing.push_back(static_cast<std::int64_t>(in.u64()));
    for (std::size_t n = in.below(3); n > 0; --n) {
        tessaro::ImpliedEntry& implied = status.entries.emplace_back();
        implied.entry = ingress_entry(in);
        implied.present = in.flag();
        implied.hits = hits(in);
    }
    if (in.flag()) status.xdp = tessaro::XdpAttachment{name(in), in.u32(), name(in), in.u32()};
    status.xdp_pinned = in.flag();
    status.xdp_ok = in.flag();
    return status;
}

StatusReport make_report(ByteSource& in) {
    StatusReport report;
    // The state holds each pair once; pairs whose names differ only in
    // bytes that are not UTF-8 cannot be told apart by their labels.
    std::set<std::pair<std::int64_t, std::string>> pairs;
    for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n) {
        tessaro::PairStatus status = pair_status(in);
        if (pairs.emplace(status.pair.rule_id, utf8_form(status.pair.interface)).second) {
            report.pairs.push_back(std::move(status));
        }
    }
    for (std::size_t n = in.below(5); n > 0 && !in.empty(); --n) {
        tessaro::EntryView& view = report.entries.emplace_back();
        view.entry = ingress_entry(in);
        view.interface = in.flag() ? std::string() : name(in);
        view.hits = hits(in);
        view.program_attached = in.flag();
        view.implied = in.flag();
    }
    for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n) {
        tessaro::Drift& drift = report.drift.emplace_back();
        const std::size_t kind = in.below(tessaro::kDriftKinds.size() + 1);
        drift.kind = kind < tessaro::kDriftKinds.size() ? tessaro::kDriftKinds[kind] : in.text(12);
        if (in.flag()) drift.rule_id = static_cast<std::int64_t>(in.u64());
        if (in.flag()) drift.interface = name(in);
        drift.text = in.text(40);
    }
    for (std::size_t n = in.below(4); n > 0 && !in.empty(); --n) {
        tessaro::Warning& warning = report.warnings.emplace_back();
        const std::size_t kind = in.below(tessaro::kWarningKinds.size() + 1);
        warning.kind = kind < tessaro::kWarningKinds.size() ? tessaro::kWarningKinds[kind] : in.text(12);
        warning.interface = name(in);
        for (std::size_t m = in.below(4); m > 0; --m) {
            warning.rule_ids.push_back(static_cast<std::int64_t>(in.flag() ? in.byte() : in.u64()));
        }
        warning.entry = ingress_entry(in);
        warning.present = in.flag();
        warning.text = in.text(40);
    }
    return report;
}

// ---------------------------------------------------------------------------
// What the metrics must hold

std::string decimal(std::uint64_t value) { return std::to_string(value); }

std::vector<std::pair<std::string, std::string>> pair_labels(const tessaro::PairStatus& status) {
    return {{"rule_id", std::to_string(status.pair.rule_id)}, {"interface", utf8_form(status.pair.interface)}};
}

std::vector<Family> expected_reading(bool up, std::int64_t time) {
    return {{"tessaro_status_up", "", "gauge", {{{}, up ? "1" : "0"}}},
            {"tessaro_status_reading_timestamp_seconds", "", "gauge", {{{}, std::to_string(time)}}}};
}

// A gauge of the findings of each kind of the fixed set `kinds`; findings
// of any other kind count nowhere.
template <class Finding, std::size_t N>
Family by_kind(std::string name, const std::vector<Finding>& found, const std::array<const char*, N>& kinds) {
    Family family{std::move(name), "", "gauge", {}};
    for (const char* kind : kinds) {
        const auto count = std::ranges::count_if(found, [&](const Finding& f) { return f.kind == kind; });
        family.samples.push_back({{{"kind", kind}}, decimal(static_cast<std::uint64_t>(count))});
    }
    return family;
}

std::vector<Family> expected_metrics(const StatusReport& report, std::int64_t time) {
    std::vector<Family> families = expected_reading(true, time);
    families.push_back(by_kind("tessaro_drift_points", report.drift, tessaro::kDriftKinds));
    families.push_back(by_kind("tessaro_warnings", report.warnings, tessaro::kWarningKinds));

    Family filter{"tessaro_egress_filter_present", "", "gauge", {}};
    Family entry{"tessaro_ingress_entry_present", "", "gauge", {}};
    Family xdp{"tessaro_xdp_present", "", "gauge", {}};
    Family egress_packets{"tessaro_egress_packets_total", "", "counter", {}};
    Family egress_bytes{"tessaro_egress_bytes_total", "", "counter", {}};
    Family hit_packets{"tessaro_ingress_hits_packets_total", "", "counter", {}};
    Family hit_bytes{"tessaro_ingress_hits_bytes_total", "", "counter", {}};
    for (const tessaro::PairStatus& status : report.pairs) {
        const auto labels = pair_labels(status);
        bool all_present = !status.entries.empty();
        for (const auto& implied : status.entries) all_present = all_present && implied.present;
        filter.samples.push_back({labels, status.filters.empty() ? "0" : "1"});
        entry.samples.push_back({labels, all_present ? "1" : "0"});
        xdp.samples.push_back({labels, status.xdp_ok ? "1" : "0"});
        if (!status.filters.empty()) {
            std::uint64_t packets = 0, bytes = 0;
            for (const auto& f : status.filters) packets += f.packets, bytes += f.bytes;
            egress_packets.samples.push_back({labels, decimal(packets)});
            egress_bytes.samples.push_back({labels, decimal(bytes)});
        }
        std::optional<std::uint64_t> packets, bytes;
        for (const auto& implied : status.entries) {
            if (!implied.present || !implied.hits) continue;
            packets = packets.value_or(0) + implied.hits->packets;
            bytes = bytes.value_or(0) + implied.hits->bytes;
        }
        if (packets) {
            hit_packets.samples.push_back({labels, decimal(*packets)});
            hit_bytes.samples.push_back({labels, decimal(*bytes)});
        }
    }
    for (Family* f : {&filter, &entry, &xdp, &egress_packets, &egress_bytes, &hit_packets, &hit_bytes}) {
        // A family without samples is left out.
        if (!f->samples.empty()) families.push_back(std::move(*f));
    }
    return families;
}

std::string describe(const Sample& sample) {
    std::string text = "{";
    for (const auto& [label, value] : sample.labels) text += label + "=" + shown(value) + ",";
    return text + "} " + sample.value;
}

Status compare_metrics(const std::vector<Family>& expected, const std::string& text) {
    const auto read = parse_exposition(text);
    if (!read) return fail("the exposition breaks the format: " + read.error() + "\n" + shown(text));
    for (const Family& want : expected) {
        const auto found = std::ranges::find(*read, want.name, &Family::name);
        if (found == read->end()) return fail("no family " + want.name + " in\n" + shown(text));
        if (found->type != want.type) return fail(want.name + " has the type " + found->type + ", not " + want.type);
        if (found->help.empty()) return fail(want.name + " has no HELP text");
        auto have = found->samples;
        auto wanted = want.samples;
        for (auto* samples : {&have, &wanted}) {
            for (auto& sample : *samples) std::ranges::sort(sample.labels);
            std::ranges::sort(*samples, {}, [](const Sample& s) { return std::pair(s.labels, s.value); });
        }
        const bool same = std::ranges::equal(
            have, wanted, [](const Sample& a, const Sample& b) { return a.labels == b.labels && a.value == b.value; });
        if (!same) {
            std::string message = want.name + " holds";
            for (const auto& s : have) message += "\n    " + describe(s);
            message += "\n  expected";
            for (const auto& s : wanted) message += "\n    " + describe(s);
            return fail(message);
        }
    }
    for (const Family& family : *read) {
        if (std::ranges::find(expected, family.name, &Family::name) == expected.end()) {
            return fail("the family " + family.name + ", not expected");
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// What the JSON document must hold

JsonValue text(std::string_view bytes) { return json_string(utf8_form(bytes)); }

JsonValue dotted(const tessaro::Ipv4& a) {
    return json_string(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                       std::to_string(a[3]));
}

JsonValue hits_value(const std::optional<tessaro::IngressHits>& hits) {
    if (!hits) return json_null();
    return json_object({{"packets", json_number(hits->packets)}, {"bytes", json_number(hits->bytes)}});
}

JsonValue signed_ids(const std::vector<std::int64_t>& ids) {
    std::vector<JsonValue> out;
    for (const std::int64_t id : ids) out.push_back(json_signed(id));
    return json_array(std::move(out));
}

JsonValue pair_value(const tessaro::PairStatus& s) {
    std::uint64_t packets = 0, bytes = 0;
    for (const auto& f : s.filters) packets += f.packets, bytes += f.bytes;
    JsonValue ingress = json_null();
    if (!s.entries.empty()) {
        std::vector<JsonValue> entries;
        for (const auto& implied : s.entries) {
            entries.push_back(json_object({{"source", dotted(implied.entry.source)},
                                           {"protocol", json_number(implied.entry.protocol)},
                                           {"port", json_number(implied.entry.port)},
                                           {"present", json_bool(implied.present)},
                                           {"rewrite", implied.present ? dotted(implied.entry.rewrite) : json_null()},
                                           {"hits", hits_value(implied.hits)}}));
        }
        ingress = json_array(std::move(entries));
    }
    JsonValue xdp = json_null();
    if (s.xdp) {
        xdp = json_object({{"mode", text(s.xdp->mode)},
                           {"prog_id", json_number(s.xdp->prog_id)},
                           {"pinned", json_bool(s.xdp_pinned)}});
    }
    return json_object({{"rule_id", json_signed(s.pair.rule_id)},
                        {"interface", text(s.pair.interface)},
                        {"pref", json_number(s.pref)},
                        {"interface_exists", json_bool(s.interface_exists)},
                        {"egress", json_object({{"filters", json_number(s.filters.size())},
                                                {"packets", json_number(packets)},
                                                {"bytes", json_number(bytes)},
                                                {"shared_with", signed_ids(s.sharing)}})},
                        {"ingress", std::move(ingress)},
                        {"xdp", std::move(xdp)},
                        {"xdp_ok", json_bool(s.xdp_ok)}});
}

JsonValue entry_value(const tessaro::EntryView& v) {
    return json_object({{"interface", v.interface.empty() ? json_null() : text(v.interface)},
                        {"ifindex", json_number(v.entry.ifindex)},
                        {"source", dotted(v.entry.source)},
                        {"protocol", json_number(v.entry.protocol)},
                        {"port", json_number(v.entry.port)},
                        {"rewrite", dotted(v.entry.rewrite)},
                        {"hits", hits_value(v.hits)},
                        {"program_attached", json_bool(v.program_attached)},
                        {"implied", json_bool(v.implied)}});
}

JsonValue drift_value(const tessaro::Drift& d) {
    return json_object({{"kind", text(d.kind)},
                        {"rule_id", d.rule_id ? json_signed(*d.rule_id) : json_null()},
                        {"interface", d.interface ? text(*d.interface) : json_null()},
                        {"text", text(d.text)}});
}

JsonValue warning_value(const tessaro::Warning& w) {
    return json_object({{"kind", text(w.kind)},
                        {"interface", text(w.interface)},
                        {"rule_ids", signed_ids(w.rule_ids)},
                        {"source", dotted(w.entry.source)},
                        {"protocol", json_number(w.entry.protocol)},
                        {"port", json_number(w.entry.port)},
                        // The status check's own words for the key (its tests
                        // hold them); the writer carries them as they are.
                        {"match", json_string(tessaro::entry_match_text(w.entry))},
                        {"rewrite", w.present ? dotted(w.entry.rewrite) : json_null()},
                        {"text", text(w.text)}});
}

template <class T>
JsonValue list(const std::vector<T>& items, JsonValue (*value)(const T&)) {
    std::vector<JsonValue> out;
    for (const T& item : items) out.push_back(value(item));
    return json_array(std::move(out));
}

JsonValue expected_json(const std::string& state_path, const StatusReport& report) {
    return json_object({{"state_file", text(state_path)},
                        {"matches", json_bool(report.drift.empty())},
                        {"pairs", list(report.pairs, pair_value)},
                        {"entries", list(report.entries, entry_value)},
                        {"drift", list(report.drift, drift_value)},
                        {"warnings", list(report.warnings, warning_value)}});
}

Status compare_json(const JsonValue& expected, const std::string& document) {
    if (utf8_form(document) != document) return fail("the JSON document is not UTF-8: " + shown(document));
    if (document.find('\n') != document.size() - 1)
        return fail("the JSON document is not one line: " + shown(document));
    const auto read = read_json_tree(document);
    if (!read) return fail("the JSON document not read: " + read.error() + "\n" + shown(document));
    const std::string difference = json_difference(expected, *read);
    if (!difference.empty()) return fail("the JSON document differs at " + difference + "\n" + shown(document));
    return {};
}

}  // namespace

Status check_status_writers(std::span<const std::uint8_t> input) {
    ByteSource in(input);
    const auto time = static_cast<std::int64_t>(in.u64());
    const std::string state_path = '/' + in.text(24);
    const StatusReport report = make_report(in);

    if (auto metrics = compare_metrics(expected_metrics(report, time), tessaro::status_metrics(report, time));
        !metrics) {
        return fail("metrics: " + metrics.error());
    }
    if (auto failed = compare_metrics(expected_reading(false, time), tessaro::status_metrics_failed(time)); !failed) {
        return fail("metrics of a failed reading: " + failed.error());
    }
    if (auto json = compare_json(expected_json(state_path, report), tessaro::status_json(state_path, report)); !json) {
        return fail("json: " + json.error());
    }
    return {};
}

}  // namespace fuzz
