#include "ingress/ingress_entry.h"

#include <gtest/gtest.h>

#include "host/interfaces.h"
#include "support/net_dir.h"
#include "support/scratch_dir.h"
#include "support/scripted_tools.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::make_net_dir;
using testing_support::on_call;
using testing_support::ScratchDir;
using testing_support::ScriptedTools;

std::vector<std::string> hex(const auto& bytes) { return hex_words(bytes.data(), bytes.size()); }

std::vector<std::string> words(std::string_view spaced) {
    std::vector<std::string> out;
    std::string current;
    for (char c : spaced) {
        if (c == ' ') {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(current);
    return out;
}

RuleInput example_rule() {
    RuleInput rule;
    rule.id = 1;
    rule.family = "ipv4";
    rule.protocol = "tcp";
    rule.match_port = 443;
    rule.destination_ip = "198.51.100.1";
    rule.source_ip = "10.0.0.5";
    rule.translate_ip = "192.0.2.9";
    rule.enabled = true;
    return rule;
}

TEST(ParseProtocol, NumbersForEveryNameAndRefusalShowsTheLowerCasedText) {
    const struct {
        const char* text;
        int number;
    } cases[] = {{"", 0},      {" \t", 0},    {"all", 0}, {"ALL", 0},  {"icmp", 1},
                 {"IpIp", 4},  {" Tcp ", 6},  {"UDP", 17}, {"gre", 47}, {"esp", 50}};
    for (const auto& c : cases) EXPECT_EQ(parse_protocol(c.text), c.number) << c.text;

    const struct {
        const char* text;
        const char* message;
    } refused[] = {{" sctp ", "unsupported protocol 'sctp'"},
                   {"TCP/UDP", "unsupported protocol 'tcp/udp'"},
                   {"tcp6", "unsupported protocol 'tcp6'"},
                   {"ÄLL", "unsupported protocol 'Äll'"}};
    for (const auto& c : refused) {
        auto result = parse_protocol(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(IngressBytes, ExampleKeyAndValue) {
    const IngressEntry tcp{3, {10, 0, 0, 5}, {192, 0, 2, 9}, 443, 6};
    EXPECT_EQ(hex(ingress_key_bytes(tcp)), words("03 00 00 00 0a 00 00 05 06 00 bb 01"));
    EXPECT_EQ(hex(ingress_value_bytes(tcp)), words("c0 00 02 09"));

    const IngressEntry icmp{3, {10, 0, 0, 5}, {192, 0, 2, 9}, 0, 1};
    EXPECT_EQ(hex(ingress_key_bytes(icmp)), words("03 00 00 00 0a 00 00 05 01 00 00 00"));
}

TEST(IngressBytes, ZeroProtocolAndPortAndWideValues) {
    const IngressEntry all{0x01020304, {255, 255, 255, 255}, {0, 0, 0, 0}, 0, 0};
    EXPECT_EQ(hex(ingress_key_bytes(all)), words("04 03 02 01 ff ff ff ff 00 00 00 00"));
    EXPECT_EQ(hex(ingress_value_bytes(all)), words("00 00 00 00"));

    const IngressEntry wide{0xffffffff, {1, 2, 3, 4}, {5, 6, 7, 8}, 0xfffe, 255};
    const auto key = ingress_key_bytes(wide);
    EXPECT_EQ(key[9], 0);
    EXPECT_EQ(hex(key), words("ff ff ff ff 01 02 03 04 ff 00 fe ff"));
}

TEST(IngressBytes, DecodingGivesBackTheEntry) {
    // A reader of the map meets every byte value; the reserved byte is not
    // part of the entry.
    for (const IngressEntry& entry : {IngressEntry{3, {10, 0, 0, 5}, {192, 0, 2, 9}, 443, 6},
                                      IngressEntry{0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
                                      IngressEntry{0xffffffff, {1, 2, 3, 4}, {5, 6, 7, 8}, 0xfffe, 255}}) {
        auto key = ingress_key_bytes(entry);
        EXPECT_EQ(decode_ingress_entry(key, ingress_value_bytes(entry)), entry);
        key[9] = 0x7f;
        EXPECT_EQ(decode_ingress_entry(key, ingress_value_bytes(entry)), entry);
    }
}

TEST(ProtocolName, TheNamesParseProtocolTakesElseTheNumber) {
    for (const int number : {0, 1, 4, 6, 17, 47, 50}) {
        EXPECT_EQ(parse_protocol(protocol_name(static_cast<std::uint8_t>(number))), number) << number;
    }
    EXPECT_EQ(protocol_name(0), "all");
    EXPECT_EQ(protocol_name(132), "132");
    EXPECT_EQ(protocol_name(255), "255");
}

TEST(HexWords, TwoLowerCaseDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10, 0xab};
    EXPECT_EQ(hex_words(bytes, 5), words("00 0a ff 10 ab"));
    EXPECT_TRUE(hex_words(bytes, 0).empty());
}

class BuildIngressEntry : public ::testing::Test {
protected:
    ScratchDir scratch_;
    fs::path net_ = make_net_dir(scratch_.path(), {{"eth0", 3}, {"noindex0", 0}});
};

TEST_F(BuildIngressEntry, ExampleRule) {
    auto entry = build_ingress_entry(example_rule(), "eth0", net_);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, (IngressEntry{3, {10, 0, 0, 5}, {192, 0, 2, 9}, 443, 6}));
}

TEST_F(BuildIngressEntry, TrimsAddressesAndFallsBackToTheDestination) {
    RuleInput rule = example_rule();
    rule.source_ip = " 10.0.0.1 ";
    rule.translate_ip = " \t ";
    rule.destination_ip = " 198.51.100.7 ";
    auto entry = build_ingress_entry(rule, "eth0", net_);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->source, (Ipv4{10, 0, 0, 1}));
    EXPECT_EQ(entry->rewrite, (Ipv4{198, 51, 100, 7}));
}

TEST_F(BuildIngressEntry, PortOnlyForTcpAndUdp) {
    const struct {
        const char* protocol;
        std::uint16_t port;
        std::uint8_t number;
        std::uint16_t key_port;
    } cases[] = {{" Tcp ", 443, 6, 443}, {"UDP", 53, 17, 53}, {"tcp", 0, 6, 0},
                 {"icmp", 53, 1, 0},     {"", 443, 0, 0},     {"ALL", 80, 0, 0},
                 {"gre", 80, 47, 0}};
    for (const auto& c : cases) {
        RuleInput rule = example_rule();
        rule.protocol = c.protocol;
        rule.match_port = c.port;
        auto entry = build_ingress_entry(rule, "eth0", net_);
        ASSERT_TRUE(entry) << c.protocol << ": " << entry.error();
        EXPECT_EQ(entry->protocol, c.number) << c.protocol;
        EXPECT_EQ(entry->port, c.key_port) << c.protocol;
    }
}

TEST_F(BuildIngressEntry, StepsFailInOrderIfindexSourceRewriteProtocol) {
    RuleInput bad = example_rule();
    bad.source_ip = "10.0.0.01";
    bad.translate_ip = "";
    bad.destination_ip = "   ";
    bad.protocol = "sctp";

    // The interface index is read first; its message passes unchanged.
    const auto ifindex_error = read_ifindex("noindex0", net_);
    ASSERT_FALSE(ifindex_error);
    auto entry = build_ingress_entry(bad, "noindex0", net_);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), ifindex_error.error());
    EXPECT_TRUE(entry.error().starts_with("failed to read ifindex for noindex0: ")) << entry.error();

    entry = build_ingress_entry(bad, "eth0", net_);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "invalid source ip '10.0.0.01'");

    bad.source_ip = "\t10.0.0.1 ";
    entry = build_ingress_entry(bad, "eth0", net_);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "invalid rewrite ip ''");

    bad.translate_ip = " 192.0.2.300 ";
    bad.destination_ip = "198.51.100.7";
    entry = build_ingress_entry(bad, "eth0", net_);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "invalid rewrite ip '192.0.2.300'");

    bad.translate_ip = "";
    entry = build_ingress_entry(bad, "eth0", net_);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "unsupported protocol 'sctp'");
}

TEST(IngressMapPath, UnderThePinDirectorysMaps) {
    EXPECT_EQ(ingress_map_path("/sys/fs/bpf/tessaro"), fs::path("/sys/fs/bpf/tessaro/maps/ingress_rules"));
}

TEST(WriteIngressEntry, OneBpftoolMapUpdateWithTwentyFiveArguments) {
    ScriptedTools tools;
    tools.add("bpftool");
    const IngressEntry entry{3, {10, 0, 0, 5}, {192, 0, 2, 9}, 443, 6};
    ASSERT_TRUE(write_ingress_entry(entry, "/sys/fs/bpf/tessaro"));
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{
                  "bpftool map update pinned /sys/fs/bpf/tessaro/maps/ingress_rules key hex 03 00 "
                  "00 00 0a 00 00 05 06 00 bb 01 value hex c0 00 02 09 any"}));
}

TEST(WriteIngressEntry, FailureIsBpftoolsMessageWithoutPrefix) {
    ScriptedTools tools;
    tools.add("bpftool", on_call("map update", 255, " \n", "Error: bpf obj get (/x): No such file\n"));
    auto failed = write_ingress_entry(IngressEntry{}, "/x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Error: bpf obj get (/x): No such file");
}

}  // namespace
}  // namespace tessaro
