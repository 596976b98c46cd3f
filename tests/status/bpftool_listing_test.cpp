#include "status/bpftool_listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "status/tool_releases.h"
#include "support/scratch_dir.h"

namespace tessaro {
namespace {

using testing_support::kToolReleases;
using testing_support::ToolRelease;

std::string fixture(const std::string& name) {
    return testing_support::read_bytes(std::string(TESSARO_STATUS_FIXTURES) + "/" + name);
}

// What each release's bpftool printed after the apply and the traffic.
class CapturedBpftool : public ::testing::TestWithParam<ToolRelease> {
protected:
    std::string applied(const std::string& name) { return fixture(GetParam().name + "/applied/" + name); }
};

INSTANTIATE_TEST_SUITE_P(Releases, CapturedBpftool, ::testing::ValuesIn(kToolReleases),
                         testing_support::release_name);

TEST_P(CapturedBpftool, TheProgramAttachedToBothInterfaces) {
    auto real = parse_xdp_attachments(applied("bpftool-net.json"));
    ASSERT_TRUE(real) << real.error();
    const std::uint32_t id = GetParam().prog_id;
    EXPECT_EQ(*real, (std::vector<XdpAttachment>{{"eth0", 2, "driver", id}, {"eth1", 3, "driver", id}}));
}

TEST_P(CapturedBpftool, TheIdOfTheProgramShown) {
    EXPECT_EQ(parse_prog_id(applied("bpftool-prog.json")), GetParam().prog_id);
}

TEST_P(CapturedBpftool, PlainAndPerCpuValuesAsBytes) {
    auto rules = parse_map_dump(applied("bpftool-rules.json"));
    ASSERT_TRUE(rules) << rules.error();
    ASSERT_EQ(rules->size(), 4u);
    for (const auto& element : *rules) {
        EXPECT_EQ(element.key.size(), 12u);
        ASSERT_EQ(element.values.size(), 1u);
        EXPECT_EQ(element.values[0].size(), 4u);
    }

    auto hits = parse_map_dump(applied("bpftool-hits.json"));
    ASSERT_TRUE(hits) << hits.error();
    // Rule 1's entry on ifindex 2: 198.51.100.7, udp, port 5353 (0x14e9); a
    // hash map's dump comes in no particular order.
    const std::vector<std::uint8_t> rule1{2, 0, 0, 0, 198, 51, 100, 7, 17, 0, 0xe9, 0x14};
    const auto first = std::ranges::find(*hits, rule1, &DumpedElement::key);
    ASSERT_NE(first, hits->end());
    // One value per CPU of the capturing host, of which one counted (which
    // one varies): 3 packets, 147 bytes.
    const std::vector<std::uint8_t> none(16, 0);
    const std::vector<std::uint8_t> counted{3, 0, 0, 0, 0, 0, 0, 0, 147, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(first->values.size(), 2u);
    EXPECT_TRUE((first->values[0] == none && first->values[1] == counted) ||
                (first->values[0] == counted && first->values[1] == none))
        << testing::PrintToString(first->values);
}

TEST_P(CapturedBpftool, TheTextOfItsErrorDocument) {
    EXPECT_EQ(bpftool_error(fixture(GetParam().name + "/bpftool-not-root.json")),
              "bpf obj get (/sys/fs/bpf/tessaro/maps): Permission denied");
}

TEST(XdpAttachments, OneForEachDeviceAndModeAcrossListings) {
    // A device with programs in two modes, and a second namespace's block.
    auto multi = parse_xdp_attachments(
        R"([{"xdp":[{"devname":"eth0","ifindex":2,"multi_attachments":[{"mode":"driver","id":5},{"mode":"generic","id":9}]}],)"
        R"("tc":[{"devname":"eth0","ifindex":2,"kind":"clsact/egress","name":"x","id":3}],"flow_dissector":[],"netfilter":[]},)"
        R"({"xdp":[{"devname":"eth1","ifindex":3,"mode":"generic","id":9}]}])");
    ASSERT_TRUE(multi) << multi.error();
    EXPECT_EQ(*multi, (std::vector<XdpAttachment>{
                          {"eth0", 2, "driver", 5}, {"eth0", 2, "generic", 9}, {"eth1", 3, "generic", 9}}));
}

TEST(ProgId, NoneInADocumentWithoutIt) {
    auto none = parse_prog_id(R"({"type":"xdp"})");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no program id");
}

TEST(MapDump, ABadByteIsRefused) {
    auto bad = parse_map_dump(R"([{"key":["0x0g"],"value":["0x00"]}])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "a byte of the dump is not written as 0x and two hexadecimal digits");
}

TEST(MapDump, AnElementWhoseLookupFailedIsLeftOut) {
    // bpftool's element for a key that was deleted while it dumped the map.
    auto dump = parse_map_dump(
        R"([{"key":["0x01"],"value":{"error":"No such file or directory"}},{"key":["0x02"],"value":["0x0a"]}])");
    ASSERT_TRUE(dump) << dump.error();
    ASSERT_EQ(dump->size(), 1u);
    EXPECT_EQ((*dump)[0].key, (std::vector<std::uint8_t>{2}));
}

TEST(BpftoolError, NoneInWhatIsNoErrorDocument) {
    EXPECT_EQ(bpftool_error("Error: not JSON\n"), "");
    EXPECT_EQ(bpftool_error(R"({"id": 3})"), "");
}

}  // namespace
}  // namespace tessaro
