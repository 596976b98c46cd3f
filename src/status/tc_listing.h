#pragma once
// What `tc -j` prints about the egress hooks, read with the engine's own
// JSON reader.  Only what the status check looks at is kept; every other key
// of tc's output is skipped, whatever it holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"
#include "ingress/ipv4_text.h"

namespace tessaro {

// One filter on an egress hook, as `tc -s -j filter show` describes it.
struct ShownFilter {
    std::uint32_t pref = 0;
    std::string protocol;                       // "ip"
    std::string kind;                           // "flower"
    std::uint32_t handle = 0;                   // cls_bpf prints it as text, "0x1"
    std::string dst_ip;                         // flower's dst_ip; empty when it has none
    std::optional<std::uint8_t> ip_proto = 0;   // 0: every protocol; nullopt: a text tc
                                                // printed that is no protocol number
    std::optional<std::uint16_t> dst_port = 0;  // 0: every port; nullopt: a range
    std::optional<Ipv4> source;                 // the address its pedit action sets at ipv4+12
    std::uint64_t packets = 0;                  // counters of its first action: what the filter
    std::uint64_t bytes = 0;                    // matched and handed to the rewrite
    bool checksum_action = false;               // its chain runs the engine's checksum action
};

// `tc -s -j filter show dev <if> egress`.  tc prints each preference once on
// its own and then each filter at it; only the filters (the entries with
// options) are returned, in tc's order.  Message: "<reader text> at line L
// column C".
Result<std::vector<ShownFilter>> parse_tc_filters(std::string_view json);

// `tc -j qdisc show`: the devices that have a clsact qdisc, in tc's order.
Result<std::vector<std::string>> parse_clsact_devices(std::string_view json);

// flower's ip_proto as tc prints it: "tcp", "udp", "sctp", "icmp", "icmpv6",
// or the number in two or more hexadecimal digits ("04", "2f").
std::optional<std::uint8_t> flower_ip_proto(std::string_view text);

}  // namespace tessaro
