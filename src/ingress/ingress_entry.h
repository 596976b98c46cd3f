#pragma once
// Entries of the pinned `ingress_rules` map that the XDP program reads.
#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"
#include "ingress/ipv4_text.h"
#include "model/rule_input.h"

namespace tessaro {

struct IngressEntry {
    std::uint32_t ifindex = 0;
    Ipv4 source{};
    Ipv4 rewrite{};
    std::uint16_t port = 0;
    std::uint8_t protocol = 0;

    bool operator==(const IngressEntry&) const = default;
};

struct IngressPlan {
    std::vector<IngressEntry> entries;  // build order, duplicates kept
    std::set<std::string> interfaces;   // names with at least one entry
};

// "", "all" -> 0, icmp 1, ipip 4, tcp 6, udp 17, gre 47, esp 50 (after
// trimming and ASCII lower-casing); else "unsupported protocol '<p>'".
Result<std::uint8_t> parse_protocol(std::string_view protocol);

// The name parse_protocol takes for a protocol number ("all" for 0), or the
// number in decimal for one it has no name for.
std::string protocol_name(std::uint8_t protocol);

// ifindex, then source, rewrite, protocol; stops at the first failure.
Result<IngressEntry> build_ingress_entry(const RuleInput& rule, std::string_view iface,
                                         const std::filesystem::path& net_dir);

std::array<std::uint8_t, 12> ingress_key_bytes(const IngressEntry& entry);
std::array<std::uint8_t, 4> ingress_value_bytes(const IngressEntry& entry);

// The entry a map element holds, as read back from the map: the inverse of
// ingress_key_bytes and ingress_value_bytes.  The reserved key byte is not
// looked at.
IngressEntry decode_ingress_entry(const std::array<std::uint8_t, 12>& key,
                                  const std::array<std::uint8_t, 4>& value);

// One two-digit lower-case hex word per byte.
std::vector<std::string> hex_words(const std::uint8_t* bytes, std::size_t count);

// <pin_dir>/maps/ingress_rules
std::filesystem::path ingress_map_path(const std::filesystem::path& pin_dir);

// `bpftool map update pinned <map> key hex <12 words> value hex <4 words> any`.
Status write_ingress_entry(const IngressEntry& entry, const std::filesystem::path& pin_dir);

}  // namespace tessaro
