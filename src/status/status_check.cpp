#include "status/status_check.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "egress/egress_pref.h"
#include "ingress/ipv4_text.h"

namespace tessaro {
namespace {

bool is_engine_filter(const ShownFilter& filter) {
    return filter.protocol == "ip" && filter.kind == "flower" && is_egress_pref(filter.pref);
}

std::vector<ShownFilter> engine_filters_at(const HostReading& host, const std::string& iface,
                                           std::uint32_t pref) {
    std::vector<ShownFilter> found;
    if (auto it = host.egress_filters.find(iface); it != host.egress_filters.end()) {
        for (const auto& filter : it->second) {
            if (is_engine_filter(filter) && filter.pref == pref) found.push_back(filter);
        }
    }
    return found;
}

// The key the engine wrote for the rule behind `filter` on an interface
// with index `ifindex`: the rule's source address is what pedit sets, its
// protocol and port what flower matches.  nullopt when the filter does not
// say (no pedit source, a protocol tc printed in a way not understood).
std::optional<IngressEntry> implied_entry(const ShownFilter& filter, std::uint32_t ifindex) {
    if (!filter.source || !filter.ip_proto) return std::nullopt;
    IngressEntry entry;
    entry.ifindex = ifindex;
    entry.source = *filter.source;
    entry.protocol = *filter.ip_proto;
    entry.port = filter.dst_port;
    return entry;
}

std::optional<IngressHits> hits_of(const HostReading& host, const IngressKeyBytes& key) {
    if (!host.hits) return std::nullopt;
    // The program adds a key at its first hit: no key yet is no hit yet.
    auto it = host.hits->find(key);
    return it == host.hits->end() ? IngressHits{} : it->second;
}

std::string rule_on(const AppliedRuleRef& pair) {
    return "rule " + std::to_string(pair.rule_id) + " on " + pair.interface + ": ";
}

const XdpAttachment* pinned_attachment(const HostReading& host, std::string_view iface) {
    if (!host.pinned_program) return nullptr;
    for (const auto& attachment : host.xdp) {
        if (attachment.iface == iface && attachment.prog_id == *host.pinned_program)
            return &attachment;
    }
    return nullptr;
}

// Why the interface does not run the pinned program in driver mode, or
// empty when it does.
std::string xdp_problem(const HostReading& host, const std::string& iface, PairStatus& status) {
    if (const XdpAttachment* pinned = pinned_attachment(host, iface)) {
        status.xdp = *pinned;
        status.xdp_pinned = true;
        for (const auto& attachment : host.xdp) {
            if (attachment.iface == iface && attachment.prog_id == pinned->prog_id &&
                attachment.mode == "driver") {
                status.xdp = attachment;
                status.xdp_ok = true;
                return {};
            }
        }
        return "the XDP program is attached in " + pinned->mode + " mode, not in driver mode";
    }
    for (const auto& attachment : host.xdp) {
        if (attachment.iface != iface) continue;
        status.xdp = attachment;
        if (!host.pinned_program) {
            return "XDP program " + std::to_string(attachment.prog_id) +
                   " is attached, and none is pinned";
        }
        return "XDP program " + std::to_string(attachment.prog_id) +
               " is attached, not the pinned one (" + std::to_string(*host.pinned_program) + ")";
    }
    return host.pinned_program ? "no XDP program is attached"
                               : "no XDP program is attached, and none is pinned";
}

}  // namespace

std::string entry_match_text(const IngressEntry& entry) {
    std::string text = ipv4_text(entry.source);
    text += ' ';
    text += protocol_name(entry.protocol);
    if (entry.port != 0) {
        text += ' ';
        text += std::to_string(entry.port);
    }
    return text;
}

namespace {

void add_drift(std::vector<Drift>& drift, const char* kind, std::optional<std::int64_t> rule_id,
               std::optional<std::string> iface, std::string text) {
    drift.push_back({kind, rule_id, iface, std::move(text)});
}

// Each pair of the state against the host: its interface, the engine's
// filters at its preference there, the map entries they imply and the XDP
// program on the interface.  Returns the keys of the implied entries.
std::set<IngressKeyBytes> check_pairs(const DesiredSet& pairs, const HostReading& host,
                                      StatusReport& report) {
    std::map<IngressKeyBytes, const IngressEntry*> map_entries;
    for (const auto& entry : host.entries) map_entries[ingress_key_bytes(entry)] = &entry;
    std::set<IngressKeyBytes> implied_keys;
    for (const AppliedRuleRef& pair : pairs) {
        PairStatus& status = report.pairs.emplace_back();
        status.pair = pair;
        status.pref = egress_pref(pair.rule_id);
        const auto index = host.ifindex_by_name.find(pair.interface);
        status.interface_exists = index != host.ifindex_by_name.end();
        if (!status.interface_exists) {
            add_drift(report.drift, kDriftNoInterface, pair.rule_id, pair.interface,
                      rule_on(pair) + "the interface does not exist");
            continue;
        }
        for (const AppliedRuleRef& other : pairs) {
            if (other.interface == pair.interface && other.rule_id != pair.rule_id &&
                egress_pref(other.rule_id) == status.pref) {
                status.sharing.push_back(other.rule_id);
            }
        }

        status.filters = engine_filters_at(host, pair.interface, status.pref);
        if (status.filters.empty()) {
            add_drift(
                report.drift, kDriftNoFilter, pair.rule_id, pair.interface,
                rule_on(pair) + "no egress filter at preference " + std::to_string(status.pref));
        }
        for (const auto& filter : status.filters) {
            // An older engine's filter rewrites without it, and segmentation-
            // offload traffic leaves with checksums for the old source.
            if (!filter.checksum_action) {
                add_drift(report.drift, kDriftOldFilter, pair.rule_id, pair.interface,
                          rule_on(pair) + "the egress filter at preference " +
                              std::to_string(status.pref) +
                              (filter.dst_ip.empty() ? "" : " (to " + filter.dst_ip + ")") +
                              " runs no checksum action (an older engine's filter)");
            }
            auto entry = implied_entry(filter, index->second);
            if (!entry) continue;
            ImpliedEntry& implied = status.entries.emplace_back();
            implied.entry = *entry;
            const auto key = ingress_key_bytes(*entry);
            implied_keys.insert(key);
            if (auto found = map_entries.find(key); found != map_entries.end()) {
                implied.present = true;
                implied.entry.rewrite = found->second->rewrite;
                implied.hits = hits_of(host, key);
            } else {
                add_drift(report.drift, kDriftNoEntry, pair.rule_id, pair.interface,
                          rule_on(pair) + "no ingress entry for " + entry_match_text(*entry) +
                              (host.rule_map_pinned ? "" : " (no rule map is pinned)"));
            }
        }

        if (auto problem = xdp_problem(host, pair.interface, status); !problem.empty()) {
            add_drift(report.drift, kDriftNoXdp, pair.rule_id, pair.interface,
                      rule_on(pair) + problem);
        }
    }
    return implied_keys;
}

// The engine's filters that no pair of the state puts there.
void find_unexplained_filters(const DesiredSet& pairs, const HostReading& host,
                              std::vector<Drift>& drift) {
    for (const auto& [iface, filters] : host.egress_filters) {
        for (const auto& filter : filters) {
            if (!is_engine_filter(filter)) continue;
            const bool explained = std::ranges::any_of(pairs, [&](const AppliedRuleRef& pair) {
                return pair.interface == iface && egress_pref(pair.rule_id) == filter.pref;
            });
            if (explained) continue;
            add_drift(drift, kDriftStrayFilter, std::nullopt, iface,
                      iface + ": filter at preference " + std::to_string(filter.pref) +
                          (filter.dst_ip.empty() ? "" : " (to " + filter.dst_ip + ")") +
                          " belongs to no rule of the state");
        }
    }
}

// Every entry of the rule map, by interface index, then by what it
// matches; an entry on an interface without the pinned program is drift.
void list_map_entries(const HostReading& host, const std::set<IngressKeyBytes>& implied_keys,
                      StatusReport& report) {
    std::vector<const IngressEntry*> entries;
    for (const auto& entry : host.entries) entries.push_back(&entry);
    std::ranges::sort(entries, {}, [](const IngressEntry* e) {
        return std::tuple(e->ifindex, e->source, e->protocol, e->port);
    });
    for (const IngressEntry* listed : entries) {
        const IngressEntry& entry = *listed;
        EntryView& view = report.entries.emplace_back();
        view.entry = entry;
        for (const auto& [name, index] : host.ifindex_by_name) {
            if (index == entry.ifindex) view.interface = name;
        }
        const auto key = ingress_key_bytes(entry);
        view.hits = hits_of(host, key);
        view.implied = implied_keys.contains(key);
        view.program_attached =
            host.pinned_program && std::ranges::any_of(host.xdp, [&](const XdpAttachment& a) {
                return a.ifindex == entry.ifindex && a.prog_id == *host.pinned_program;
            });
        if (!view.program_attached) {
            const bool named = !view.interface.empty();
            const std::string where =
                named ? view.interface : "ifindex " + std::to_string(entry.ifindex);
            add_drift(report.drift, kDriftStrayEntry, std::nullopt,
                      named ? std::optional(view.interface) : std::nullopt,
                      where + ": ingress entry " + entry_match_text(entry) + " -> " +
                          ipv4_text(entry.rewrite) + " on an interface without the XDP program");
        }
    }
}

// Interfaces the pinned program runs on that no pair of the state names.
void find_unexplained_xdp(const DesiredSet& pairs, const HostReading& host,
                          std::vector<Drift>& drift) {
    if (host.pinned_program) {
        std::set<std::string> reported;
        for (const auto& attachment : host.xdp) {
            if (attachment.prog_id != *host.pinned_program ||
                !reported.insert(attachment.iface).second)
                continue;
            const bool named = std::ranges::any_of(pairs, [&](const AppliedRuleRef& pair) {
                return pair.interface == attachment.iface;
            });
            if (named) continue;
            add_drift(
                drift, kDriftStrayXdp, std::nullopt, attachment.iface,
                attachment.iface +
                    ": the XDP program is attached, but no rule of the state is on the interface");
        }
    }
}

// "1 and 4", "1, 4 and 5".
std::string ids_text(const std::vector<std::int64_t>& ids) {
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) text += i + 1 == ids.size() ? " and " : ", ";
        text += std::to_string(ids[i]);
    }
    return text;
}

std::string shared_key_text(const Warning& warning) {
    const std::size_t n = warning.rule_ids.size();
    std::string text = warning.interface + ": rules " + ids_text(warning.rule_ids) +
                       " share the ingress entry " + entry_match_text(warning.entry) +
                       ": replies for " + (n == 2 ? "both" : "all " + std::to_string(n)) +
                       " are rewritten to ";
    return text + (warning.present ? ipv4_text(warning.entry.rewrite)
                                   : "one address (the map holds none now)");
}

// Keys of the rule map that the filters of two or more rules of the state
// on one interface imply.  The engine writes one entry per rule and
// interface, and a later rule's entry replaces an earlier one's with the
// same key, so the map holds one rewrite address for all of them.  A filter
// at a preference rules share is counted for each of those rules: which of
// them it belongs to cannot be told.
void find_shared_keys(const DesiredSet& pairs, const HostReading& host, StatusReport& report) {
    std::map<std::string, std::map<std::uint32_t, std::vector<std::int64_t>>> rules_at;
    for (const AppliedRuleRef& pair : pairs) {
        rules_at[pair.interface][egress_pref(pair.rule_id)].push_back(pair.rule_id);
    }
    struct Sharers {
        Warning warning;
        std::set<std::int64_t> rule_ids;
        std::size_t filters = 0;
    };
    std::map<std::tuple<std::uint32_t, Ipv4, std::uint8_t, std::uint16_t>, Sharers> by_key;
    for (const auto& [iface, prefs] : rules_at) {
        const auto index = host.ifindex_by_name.find(iface);
        const auto filters = host.egress_filters.find(iface);
        if (index == host.ifindex_by_name.end() || filters == host.egress_filters.end()) continue;
        for (const ShownFilter& filter : filters->second) {
            const auto rules = prefs.find(filter.pref);
            if (!is_engine_filter(filter) || rules == prefs.end()) continue;
            const auto entry = implied_entry(filter, index->second);
            if (!entry) continue;
            Sharers& sharers =
                by_key[std::tuple(entry->ifindex, entry->source, entry->protocol, entry->port)];
            sharers.warning.interface = iface;
            sharers.warning.entry = *entry;
            sharers.rule_ids.insert(rules->second.begin(), rules->second.end());
            ++sharers.filters;
        }
    }
    std::map<IngressKeyBytes, Ipv4> map_values;
    for (const auto& entry : host.entries) map_values[ingress_key_bytes(entry)] = entry.rewrite;
    for (auto& [key, sharers] : by_key) {
        if (sharers.filters < 2 || sharers.rule_ids.size() < 2) continue;
        Warning& warning = report.warnings.emplace_back(std::move(sharers.warning));
        warning.kind = kWarningSharedKey;
        warning.rule_ids.assign(sharers.rule_ids.begin(), sharers.rule_ids.end());
        if (auto found = map_values.find(ingress_key_bytes(warning.entry));
            found != map_values.end()) {
            warning.present = true;
            warning.entry.rewrite = found->second;
        }
        warning.text = shared_key_text(warning);
    }
}

}  // namespace

// The phases run in this order, which is the order the drift is listed in.
StatusReport check_status(const EngineState& state, const HostReading& host) {
    StatusReport report;
    const DesiredSet pairs(state.applied.begin(), state.applied.end());
    const std::set<IngressKeyBytes> implied_keys = check_pairs(pairs, host, report);
    find_unexplained_filters(pairs, host, report.drift);
    list_map_entries(host, implied_keys, report);
    find_unexplained_xdp(pairs, host, report.drift);
    find_shared_keys(pairs, host, report);
    return report;
}

}  // namespace tessaro
