#include "ingress/ipv4_text.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(ParseIpv4, AcceptsStrictDottedQuads) {
    const struct {
        const char* text;
        Ipv4 address;
    } cases[] = {
        {"10.0.0.1", {10, 0, 0, 1}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"192.0.2.9", {192, 0, 2, 9}},
        {"1.20.100.0", {1, 20, 100, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.address) << c.text;
}

TEST(ParseIpv4, RefusesEverythingElse) {
    for (const char* text : {
             "", "010.0.0.1", "10.0.0.01", "10.00.0.1", "00.0.0.0", "10.0.0", "10.0.0.0.1",
             "256.1.1.1", "1.2.3.999", "1.2.3.4.", ".1.2.3.4", "1..2.3", "1.2.3.4 ", " 1.2.3.4",
             "1. 2.3.4", "+1.2.3.4", "1.2.3.-4", "1.2.3.a", "1.2.3.0x1", "1.2.3.0001",
             "1.2.3.1000", "0000.0.0.0", "::1", "1,2,3,4", "1.2.3.4/24",
             "255.255.255.2550",  // 16 characters
         }) {
        EXPECT_EQ(parse_ipv4(text), std::nullopt) << "'" << text << "'";
    }
}

// What the status tool prints must be the strict form parse_ipv4 reads:
// no leading zeros, the same address back.
TEST(Ipv4Text, PrintsTheDottedQuadThatParsesBack) {
    const struct {
        Ipv4 address;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{10, 0, 0, 1}, "10.0.0.1"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{198, 51, 100, 7}, "198.51.100.7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipv4_text(c.address), c.text);
        EXPECT_EQ(parse_ipv4(ipv4_text(c.address)), c.address) << c.text;
    }
}

}  // namespace
}  // namespace tessaro
