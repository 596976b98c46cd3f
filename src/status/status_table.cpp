#include "status/status_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include "host/text.h"
#include "ingress/ipv4_text.h"

namespace tessaro {
namespace {

constexpr std::size_t kColumns = 7;
using Row = std::array<std::string, kColumns>;

std::string counters_text(std::uint64_t packets, std::uint64_t bytes) {
    return std::to_string(packets) + " pkt " + std::to_string(bytes) + " B";
}

std::string egress_cell(const PairStatus& status) {
    if (!status.interface_exists) return "-";
    if (status.filters.empty()) return "missing";
    std::uint64_t packets = 0, bytes = 0;
    for (const auto& filter : status.filters) {
        packets += filter.packets;
        bytes += filter.bytes;
    }
    std::string text = counters_text(packets, bytes);
    if (!status.sharing.empty()) {
        text += " (pref shared with rule";
        for (std::size_t i = 0; i < status.sharing.size(); ++i) {
            text += (i == 0 ? " " : ", ") + std::to_string(status.sharing[i]);
        }
        text += ")";
    }
    return text;
}

// The entries a pair's filters imply and their hits, each cell's items
// joined by "; ".
std::pair<std::string, std::string> ingress_cells(const PairStatus& status) {
    if (!status.interface_exists) return {"-", "-"};
    if (status.entries.empty()) return {"unknown (no filter names it)", "-"};
    std::string entries, hits;
    for (const auto& implied : status.entries) {
        if (!entries.empty()) {
            entries += "; ";
            hits += "; ";
        }
        if (!implied.present) {
            entries += "missing: " + entry_match_text(implied.entry);
            hits += "-";
            continue;
        }
        entries += entry_match_text(implied.entry) + " -> " + ipv4_text(implied.entry.rewrite);
        hits += implied.hits ? counters_text(implied.hits->packets, implied.hits->bytes)
                             : "no counters";
    }
    return {entries, hits};
}

std::string xdp_cell(const PairStatus& status) {
    if (!status.interface_exists) return "-";
    if (!status.xdp) return "missing";
    if (status.xdp_ok) return "driver";
    if (status.xdp_pinned) return status.xdp->mode;
    return "other program " + std::to_string(status.xdp->prog_id);
}

void append_rows(std::string& out, const std::vector<Row>& rows) {
    std::array<std::size_t, kColumns> width{};
    for (const Row& row : rows) {
        for (std::size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());
    }
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < kColumns; ++c) {
            line += row[c];
            if (c + 1 < kColumns) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
}

}  // namespace

std::string status_table(const std::filesystem::path& state_path, const StatusReport& report) {
    std::string out = "state " + lossy_utf8(state_path.native()) + ": " +
                      std::to_string(report.pairs.size()) +
                      (report.pairs.size() == 1 ? " pair\n" : " pairs\n");
    if (!report.pairs.empty()) {
        std::vector<Row> rows{
            {"RULE", "INTERFACE", "PREF", "EGRESS", "INGRESS ENTRY", "HITS", "XDP"}};
        for (const auto& status : report.pairs) {
            auto [entries, hits] = ingress_cells(status);
            rows.push_back({std::to_string(status.pair.rule_id), status.pair.interface,
                            std::to_string(status.pref), egress_cell(status), entries, hits,
                            xdp_cell(status)});
        }
        out += "\n";
        append_rows(out, rows);
    }

    std::vector<const EntryView*> others;
    for (const auto& view : report.entries) {
        if (!view.implied && view.program_attached) others.push_back(&view);
    }
    if (!others.empty()) {
        out += "\ningress entries that no filter of the state names:\n";
        for (const EntryView* view : others) {
            out +=
                "  " + view->interface + ": " + entry_match_text(view->entry) + " -> " +
                ipv4_text(view->entry.rewrite) +
                (view->hits ? ", " + counters_text(view->hits->packets, view->hits->bytes) : "") +
                "\n";
        }
    }

    // Before the drift, which the verdict sums up.
    if (!report.warnings.empty()) {
        out += "\nwarnings:\n";
        for (const auto& warning : report.warnings) out += "  " + warning.text + "\n";
    }
    if (!report.drift.empty()) {
        out += "\ndrift:\n";
        for (const auto& drift : report.drift) out += "  " + drift.text + "\n";
    }
    out += "\n";
    if (report.drift.empty()) {
        out += "the host matches the state\n";
    } else {
        out += "the host differs from the state in " + std::to_string(report.drift.size()) +
               (report.drift.size() == 1 ? " point\n" : " points\n");
    }
    return out;
}

}  // namespace tessaro
