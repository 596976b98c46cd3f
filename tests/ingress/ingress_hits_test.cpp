#include "ingress/ingress_hits.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(IngressHits, PacketsThenBytesInHostOrder) {
    // One CPU's value as bpftool dumped it on this (little-endian) host.
    const std::array<std::uint8_t, 16> value{0x03, 0, 0, 0, 0, 0, 0, 0, 0x2a, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decode_ingress_hits(value), (IngressHits{3, 298}));
    std::array<std::uint8_t, 16> full{};
    full.fill(0xff);
    EXPECT_EQ(decode_ingress_hits(full), (IngressHits{UINT64_MAX, UINT64_MAX}));
}

TEST(IngressHits, PinnedBesideTheRuleMap) {
    EXPECT_EQ(ingress_hits_map_path("/sys/fs/bpf/tessaro"), "/sys/fs/bpf/tessaro/maps/ingress_hits");
}

}  // namespace
}  // namespace tessaro
