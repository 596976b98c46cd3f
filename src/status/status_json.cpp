#include "status/status_json.h"

#include "host/text.h"
#include "ingress/ipv4_text.h"
#include "model/json_writer.h"

namespace tessaro {
namespace {

void key(std::string& out, std::string_view name) {
    if (out.back() != '{') out += ',';
    append_json_string(out, name);
    out += ':';
}

void text_field(std::string& out, std::string_view name, std::string_view value) {
    key(out, name);
    append_json_string(out, value);
}

void number_field(std::string& out, std::string_view name, auto value) {
    key(out, name);
    out += std::to_string(value);
}

void bool_field(std::string& out, std::string_view name, bool value) {
    key(out, name);
    out += value ? "true" : "false";
}

void null_field(std::string& out, std::string_view name) {
    key(out, name);
    out += "null";
}

void ids_field(std::string& out, std::string_view name, const std::vector<std::int64_t>& ids) {
    key(out, name);
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
}

void hits_field(std::string& out, const std::optional<IngressHits>& hits) {
    if (!hits) return null_field(out, "hits");
    key(out, "hits");
    out += '{';
    number_field(out, "packets", hits->packets);
    number_field(out, "bytes", hits->bytes);
    out += '}';
}

void match_fields(std::string& out, const IngressEntry& entry) {
    text_field(out, "source", ipv4_text(entry.source));
    number_field(out, "protocol", entry.protocol);
    number_field(out, "port", entry.port);
}

void pair_object(std::string& out, const PairStatus& status) {
    out += '{';
    number_field(out, "rule_id", status.pair.rule_id);
    text_field(out, "interface", status.pair.interface);
    number_field(out, "pref", status.pref);
    bool_field(out, "interface_exists", status.interface_exists);

    std::uint64_t packets = 0, bytes = 0;
    for (const auto& filter : status.filters) {
        packets += filter.packets;
        bytes += filter.bytes;
    }
    key(out, "egress");
    out += '{';
    number_field(out, "filters", status.filters.size());
    number_field(out, "packets", packets);
    number_field(out, "bytes", bytes);
    ids_field(out, "shared_with", status.sharing);
    out += '}';

    if (status.entries.empty()) {
        null_field(out, "ingress");
    } else {
        key(out, "ingress");
        out += '[';
        for (std::size_t i = 0; i < status.entries.size(); ++i) {
            const ImpliedEntry& implied = status.entries[i];
            out += i == 0 ? "{" : ",{";
            match_fields(out, implied.entry);
            bool_field(out, "present", implied.present);
            if (implied.present) {
                text_field(out, "rewrite", ipv4_text(implied.entry.rewrite));
            } else {
                null_field(out, "rewrite");
            }
            hits_field(out, implied.hits);
            out += '}';
        }
        out += ']';
    }

    if (!status.xdp) {
        null_field(out, "xdp");
    } else {
        key(out, "xdp");
        out += '{';
        text_field(out, "mode", status.xdp->mode);
        number_field(out, "prog_id", status.xdp->prog_id);
        bool_field(out, "pinned", status.xdp_pinned);
        out += '}';
    }
    bool_field(out, "xdp_ok", status.xdp_ok);
    out += '}';
}

void entry_object(std::string& out, const EntryView& view) {
    out += '{';
    if (view.interface.empty()) {
        null_field(out, "interface");
    } else {
        text_field(out, "interface", view.interface);
    }
    number_field(out, "ifindex", view.entry.ifindex);
    match_fields(out, view.entry);
    text_field(out, "rewrite", ipv4_text(view.entry.rewrite));
    hits_field(out, view.hits);
    bool_field(out, "program_attached", view.program_attached);
    bool_field(out, "implied", view.implied);
    out += '}';
}

void drift_object(std::string& out, const Drift& drift) {
    out += '{';
    text_field(out, "kind", drift.kind);
    if (drift.rule_id) {
        number_field(out, "rule_id", *drift.rule_id);
    } else {
        null_field(out, "rule_id");
    }
    if (drift.interface) {
        text_field(out, "interface", *drift.interface);
    } else {
        null_field(out, "interface");
    }
    text_field(out, "text", drift.text);
    out += '}';
}

void warning_object(std::string& out, const Warning& warning) {
    out += '{';
    text_field(out, "kind", warning.kind);
    text_field(out, "interface", warning.interface);
    ids_field(out, "rule_ids", warning.rule_ids);
    match_fields(out, warning.entry);
    text_field(out, "match", entry_match_text(warning.entry));
    if (warning.present) {
        text_field(out, "rewrite", ipv4_text(warning.entry.rewrite));
    } else {
        null_field(out, "rewrite");
    }
    text_field(out, "text", warning.text);
    out += '}';
}

template <class T, class Write>
void array_field(std::string& out, std::string_view name, const std::vector<T>& items,
                 Write write) {
    key(out, name);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        write(out, items[i]);
    }
    out += ']';
}

}  // namespace

std::string status_json(const std::filesystem::path& state_path, const StatusReport& report) {
    std::string out = "{";
    text_field(out, "state_file", lossy_utf8(state_path.native()));
    bool_field(out, "matches", report.drift.empty());
    array_field(out, "pairs", report.pairs, pair_object);
    array_field(out, "entries", report.entries, entry_object);
    array_field(out, "drift", report.drift, drift_object);
    array_field(out, "warnings", report.warnings, warning_object);
    out += "}\n";
    return out;
}

}  // namespace tessaro
