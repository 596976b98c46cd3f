#include "status/bpftool_listing.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace tessaro {
namespace {

std::string fixture(const std::string& name) {
    return testing_support::read_bytes(std::string(TESSARO_STATUS_FIXTURES) + "/" + name);
}

TEST(XdpAttachments, OneForEachDeviceAndModeAcrossListings) {
    auto real = parse_xdp_attachments(fixture("applied/bpftool-net.json"));
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(*real, (std::vector<XdpAttachment>{{"eth0", 2, "driver", 11003}, {"eth1", 3, "driver", 11003}}));

    // A device with programs in two modes, and a second namespace's block.
    auto multi = parse_xdp_attachments(
        R"([{"xdp":[{"devname":"eth0","ifindex":2,"multi_attachments":[{"mode":"driver","id":5},{"mode":"generic","id":9}]}],)"
        R"("tc":[{"devname":"eth0","ifindex":2,"kind":"clsact/egress","name":"x","id":3}],"flow_dissector":[],"netfilter":[]},)"
        R"({"xdp":[{"devname":"eth1","ifindex":3,"mode":"generic","id":9}]}])");
    ASSERT_TRUE(multi) << multi.error();
    EXPECT_EQ(*multi, (std::vector<XdpAttachment>{
                          {"eth0", 2, "driver", 5}, {"eth0", 2, "generic", 9}, {"eth1", 3, "generic", 9}}));
}

TEST(ProgId, TheIdOfTheProgramShown) {
    EXPECT_EQ(parse_prog_id(fixture("applied/bpftool-prog.json")), 11003u);
    auto none = parse_prog_id(R"({"type":"xdp"})");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no program id");
}

TEST(MapDump, PlainAndPerCpuValuesAsBytes) {
    auto rules = parse_map_dump(fixture("applied/bpftool-rules.json"));
    ASSERT_TRUE(rules) << rules.error();
    ASSERT_EQ(rules->size(), 4u);
    for (const auto& element : *rules) {
        EXPECT_EQ(element.key.size(), 12u);
        ASSERT_EQ(element.values.size(), 1u);
        EXPECT_EQ(element.values[0].size(), 4u);
    }

    auto hits = parse_map_dump(fixture("applied/bpftool-hits.json"));
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_FALSE(hits->empty());
    const DumpedElement& first = (*hits)[0];
    // Rule 1's entry on ifindex 2: 198.51.100.7, udp, port 5353 (0x14e9).
    EXPECT_EQ(first.key, (std::vector<std::uint8_t>{2, 0, 0, 0, 198, 51, 100, 7, 17, 0, 0xe9, 0x14}));
    ASSERT_EQ(first.values.size(), 2u);  // one per CPU of the capturing host
    EXPECT_EQ(first.values[0], std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(first.values[1], (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 147, 0, 0, 0, 0, 0, 0, 0}));

    auto bad = parse_map_dump(R"([{"key":["0x0g"],"value":["0x00"]}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "a byte of the dump is not written as 0x and two hexadecimal digits");
}

TEST(BpftoolError, TheTextOfItsErrorDocument) {
    EXPECT_EQ(bpftool_error(fixture("bpftool-not-root.json")),
              "bpf obj get (/sys/fs/bpf/tessaro/maps): Permission denied");
    EXPECT_EQ(bpftool_error("Error: not JSON\n"), "");
    EXPECT_EQ(bpftool_error(R"({"id": 3})"), "");
}

}  // namespace
}  // namespace tessaro
