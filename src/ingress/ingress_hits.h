#pragma once
// Hit counters of the ingress rule entries: the XDP program counts every
// packet an entry of `ingress_rules` matches in the per-CPU map
// `ingress_hits`, pinned beside it by the same load and keyed like it.  The
// engine never writes it; readers add up the CPUs' values.
#include <array>
#include <cstdint>
#include <filesystem>

namespace tessaro {

struct IngressHits {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;

    bool operator==(const IngressHits&) const = default;
};

// <pin_dir>/maps/ingress_hits
std::filesystem::path ingress_hits_map_path(const std::filesystem::path& pin_dir);

// One CPU's 16-byte value: packets, then bytes, each in host byte order.
IngressHits decode_ingress_hits(const std::array<std::uint8_t, 16>& value);

}  // namespace tessaro
