#pragma once
// Everything the status check reads from the host: the interfaces, the
// filters on their egress hooks, the pinned XDP program and where it is
// attached, the rule map and its hit counters.  tc and bpftool are only
// asked to show; nothing on the host is changed and nothing is written.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host_paths.h"
#include "host/result.h"
#include "ingress/ingress_entry.h"
#include "ingress/ingress_hits.h"
#include "status/bpftool_listing.h"
#include "status/tc_listing.h"

namespace tessaro {

using IngressKeyBytes = std::array<std::uint8_t, 12>;

struct HostReading {
    // Every interface of <net_dir> whose index can be read.
    std::map<std::string, std::uint32_t> ifindex_by_name;
    // Every filter on the egress hook of each interface with a clsact qdisc.
    std::map<std::string, std::vector<ShownFilter>> egress_filters;
    // The id of the program pinned at <pin_dir>/xdp_ingress_prog; nullopt
    // when nothing is pinned there.
    std::optional<std::uint32_t> pinned_program;
    std::vector<XdpAttachment> xdp;
    // The elements of <pin_dir>/maps/ingress_rules, in bpftool's order.
    bool rule_map_pinned = false;
    std::vector<IngressEntry> entries;
    // The CPUs' counters of <pin_dir>/maps/ingress_hits added up, by key;
    // nullopt when no counter map is pinned (an XDP object without one).
    std::optional<std::map<IngressKeyBytes, IngressHits>> hits;
};

// Runs, in this order: `tc -j qdisc show`, `tc -s -j filter show dev <if>
// egress` for each clsact device in name order, then, for what is pinned,
// `bpftool -j prog show pinned <prog>`, `bpftool -j net show`, and `bpftool
// -j map dump pinned <map>` for the rule map and the counter map.  A tool
// that cannot be started, fails or prints what cannot be read ends the
// reading with one message naming the command.
Result<HostReading> read_host(const HostPaths& paths);

}  // namespace tessaro
