#include <gtest/gtest.h>

#include "model/engine_state.h"

namespace tessaro {
namespace {

TEST(AppliedRuleRefOrder, SignedIdThenUnsignedBytesThenPrefixFirst) {
    // Listed in ascending order.
    const std::vector<AppliedRuleRef> ascending = {
        {INT64_MIN, "z"},
        {-5, "eth0"},
        {0, "eth0"},
        {5, ""},
        {5, "A"},
        {5, "a"},
        {5, "ab"},          // a proper prefix sorts first
        {5, "b"},
        {5, "\x7f"},
        {5, "\xc3\xa9"},    // bytes >= 0x80 after ASCII
        {INT64_MAX, ""},
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j)
                << ascending[i].rule_id << "/" << ascending[i].interface << " vs " << ascending[j].rule_id << "/"
                << ascending[j].interface;
        }
    }
}

TEST(AppliedRuleRefOrder, DesiredSetHoldsEachPairOnce) {
    const DesiredSet set = {{3, "eth1"}, {-1, "eth0"}, {3, "eth0"}, {3, "eth1"}};
    const std::vector<AppliedRuleRef> expected = {{-1, "eth0"}, {3, "eth0"}, {3, "eth1"}};
    EXPECT_EQ(std::vector<AppliedRuleRef>(set.begin(), set.end()), expected);
}

TEST(EngineStateCodec, EncodedStateReadsBack) {
    const std::vector<AppliedRuleRef> entries = {{INT64_MIN, "q\"b\\s\x01\n"}, {7, "\xc3\xa9th0"}, {7, ""}};
    const auto decoded = decode_engine_state(encode_engine_state(entries));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->applied, entries);
}

}  // namespace
}  // namespace tessaro
