#include "status/tc_listing.h"

#include <gtest/gtest.h>

#include "status/tool_releases.h"
#include "support/scratch_dir.h"

namespace tessaro {
namespace {

using testing_support::kToolReleases;
using testing_support::ToolRelease;

// What each release's tc printed after the apply and the traffic, and after
// the drift.
class CapturedTc : public ::testing::TestWithParam<ToolRelease> {
protected:
    std::string fixture(const std::string& name) {
        return testing_support::read_bytes(std::string(TESSARO_STATUS_FIXTURES) + "/" + GetParam().name + "/" + name);
    }
};

INSTANTIATE_TEST_SUITE_P(Releases, CapturedTc, ::testing::ValuesIn(kToolReleases), testing_support::release_name);

TEST_P(CapturedTc, ReadsWhatTcShowsOfTheEnginesFiltersAndOthers) {
    // Real output of the guest: a foreign filter at preference 100, then the
    // engine's three, each after its preference's own line.
    auto filters = parse_tc_filters(fixture("applied/tc-filter-eth0.json"));
    ASSERT_TRUE(filters) << filters.error();
    ASSERT_EQ(filters->size(), 4u);

    const ShownFilter& foreign = (*filters)[0];
    EXPECT_EQ(foreign.pref, 100u);
    EXPECT_EQ(foreign.kind, "flower");
    EXPECT_EQ(foreign.dst_ip, "10.77.50.9");
    EXPECT_EQ(foreign.source, std::nullopt);  // its only action is gact

    const ShownFilter& udp = (*filters)[1];
    EXPECT_EQ(udp.pref, 20002u);
    EXPECT_EQ(udp.protocol, "ip");
    EXPECT_EQ(udp.handle, 1u);
    EXPECT_EQ(udp.dst_ip, "10.77.50.2");
    EXPECT_EQ(udp.ip_proto, 17);
    EXPECT_EQ(udp.dst_port, 5353);
    EXPECT_EQ(udp.source, (Ipv4{198, 51, 100, 7}));
    EXPECT_EQ(udp.packets, 4u);
    EXPECT_EQ(udp.bytes, 196u);

    EXPECT_EQ((*filters)[2].ip_proto, 6);
    EXPECT_EQ((*filters)[2].dst_port, 8080);
    const ShownFilter& all = (*filters)[3];
    EXPECT_EQ(all.ip_proto, 0);  // no ip_proto key: every protocol
    EXPECT_EQ(all.dst_port, 0);
    EXPECT_EQ(all.source, (Ipv4{203, 0, 113, 5}));

    // pedit, the checksum action (bpf, egress_csum), csum.
    EXPECT_FALSE(foreign.checksum_action);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE((*filters)[i].checksum_action) << i;
}

TEST(TcFilters, OnlyABpfActionRunningTheEnginesProgramIsItsChecksumAction) {
    const auto has_action = [](const std::string& actions) {
        auto filters = parse_tc_filters(R"([{"pref":20002,"options":{"actions":[)" + actions + "]}}]");
        EXPECT_TRUE(filters) << filters.error();
        return filters && filters->size() == 1 && (*filters)[0].checksum_action;
    };
    const std::string pedit = R"({"kind":"pedit","keys":[]},)";
    const std::string csum = R"({"kind":"csum","csum":"iph, tcp, udp"})";
    EXPECT_TRUE(has_action(pedit + R"({"kind":"bpf","prog":{"id":5,"name":"egress_csum"}},)" + csum));
    // As an older engine added its filters.
    EXPECT_FALSE(has_action(pedit + csum));
    EXPECT_FALSE(has_action(pedit + R"({"kind":"bpf","prog":{"id":5,"name":"other"}},)" + csum));
    EXPECT_FALSE(has_action(pedit + R"({"kind":"gact","prog":{"name":"egress_csum"}},)" + csum));
}

TEST(TcFilters, OnlyAPeditSetOfTheSourceWordNamesTheSource) {
    const auto source_of = [](const std::string& key) {
        auto filters = parse_tc_filters(R"([{"pref":20002,"options":{"actions":[{"kind":"pedit","keys":[)" + key +
                                         R"(]}]}}])");
        EXPECT_TRUE(filters) << filters.error();
        return filters && filters->size() == 1 ? (*filters)[0].source : std::nullopt;
    };
    EXPECT_EQ(source_of(R"({"htype":"ipv4","offset":12,"cmd":"set","val":"a000005","mask":"0"})"),
              (Ipv4{10, 0, 0, 5}));
    EXPECT_EQ(source_of(R"({"htype":"ipv4","offset":16,"cmd":"set","val":"a000005"})"), std::nullopt);
    EXPECT_EQ(source_of(R"({"htype":"ipv4","offset":12,"cmd":"add","val":"a000005"})"), std::nullopt);
    EXPECT_EQ(source_of(R"({"htype":"ipv6","offset":12,"cmd":"set","val":"a000005"})"), std::nullopt);
    EXPECT_EQ(source_of(R"({"htype":"ipv4","offset":12,"cmd":"set","val":"1a000005"})"), (Ipv4{26, 0, 0, 5}));
    EXPECT_EQ(source_of(R"({"htype":"ipv4","offset":12,"cmd":"set","val":"x"})"), std::nullopt);
}

TEST(TcFilters, CountersAreThoseOfTheFirstAction) {
    auto filters = parse_tc_filters(
        R"([{"pref":20002,"kind":"flower","options":{"actions":[)"
        R"({"order":1,"kind":"pedit","stats":{"bytes":300,"packets":3}},)"
        R"({"order":2,"kind":"bpf","stats":{"bytes":100,"packets":1}},)"
        R"({"order":3,"kind":"csum","stats":{"bytes":0,"packets":0}}]}}])");
    ASSERT_TRUE(filters) << filters.error();
    EXPECT_EQ((*filters)[0].packets, 3u);
    EXPECT_EQ((*filters)[0].bytes, 300u);
}

TEST(TcFilters, NothingButAListingIsRead) {
    auto empty = parse_tc_filters("[]\n");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    auto text = parse_tc_filters("filter protocol ip pref 20002 flower chain 0\n");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "expected ident at line 1 column 2");
    auto wrong = parse_tc_filters(R"([{"pref":"20002"}])");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid type: string \"20002\", expected u32 at line 1 column 16");
}

TEST(TcFilters, ForeignFiltersOfOtherShapesAreRead) {
    // tc 6.1 in a guest: a flower filter matching a range of ports, and a
    // cls_bpf filter, whose handle tc prints as text.
    auto filters = parse_tc_filters(
        R"([{"protocol":"ip","pref":20,"kind":"flower","chain":0,"options":{"handle":1,"keys":{"eth_type":"ipv4",)"
        R"("ip_proto":"tcp","dst_port":{"start":10,"end":20}},"not_in_hw":true,"actions":[{"order":1,"kind":"gact",)"
        R"("control_action":{"type":"pass"},"prob":{"random_type":"none","control_action":{"type":"pass"},"val":0},)"
        R"("index":1,"ref":1,"bind":1,"installed":5,"last_used":5,"stats":{"bytes":0,"packets":0,"drops":0,)"
        R"("overlimits":0,"requeues":0,"backlog":0,"qlen":0}}]}},)"
        R"({"protocol":"ip","pref":32,"kind":"bpf","chain":0,"options":{"handle":"0x1a","not_in_hw":true,)"
        R"("bytecode":{"length":1,"insns":[{"code":6,"jt":0,"jf":0,"k":0}]}}}])");
    ASSERT_TRUE(filters) << filters.error();
    ASSERT_EQ(filters->size(), 2u);
    EXPECT_EQ((*filters)[0].ip_proto, 6);
    EXPECT_EQ((*filters)[0].dst_port, std::nullopt);  // a range: no port of the engine's
    EXPECT_EQ((*filters)[1].kind, "bpf");
    EXPECT_EQ((*filters)[1].handle, 0x1au);
}

TEST(FlowerIpProto, NamesAndHexadecimalNumbers) {
    const struct {
        const char* text;
        std::optional<std::uint8_t> number;
    } cases[] = {{"tcp", 6},  {"udp", 17},   {"sctp", 132}, {"icmp", 1},        {"icmpv6", 58},
                 {"04", 4},   {"2f", 47},    {"32", 50},    {"ff", 255},        {"100", std::nullopt},
                 {"", std::nullopt}, {"gre", std::nullopt}, {"0x04", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(flower_ip_proto(c.text), c.number) << c.text;
}

TEST(ClsactDevices, NamesAsTcPrintsThemWithControlCharactersAndBytesThatAreNotUtf8) {
    // tc 6.1 in a guest, for a veth pair named "x\001y\303\251\377" and "a0":
    // only \b \f \n \r \t, quotes and backslashes are escaped.
    auto devices = parse_clsact_devices(
        "[{\"kind\":\"clsact\",\"handle\":\"ffff:\",\"dev\":\"x\001y\303\251\377\",\"parent\":\"ffff:fff1\",\"options\":{}},"
        "{\"kind\":\"clsact\",\"handle\":\"ffff:\",\"dev\":\"a0\",\"parent\":\"ffff:fff1\",\"options\":{}}]\n");
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(*devices, (std::vector<std::string>{"x\001y\303\251\377", "a0"}));
}

TEST_P(CapturedTc, TheDevicesWithAClsactQdisc) {
    auto devices = parse_clsact_devices(fixture("applied/tc-qdisc.json"));
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(*devices, (std::vector<std::string>{"eth0", "eth1"}));
    auto drifted = parse_clsact_devices(fixture("drifted/tc-qdisc.json"));
    ASSERT_TRUE(drifted) << drifted.error();
    EXPECT_EQ(*drifted, (std::vector<std::string>{"eth0"}));  // the new eth1 has none
}

}  // namespace
}  // namespace tessaro
