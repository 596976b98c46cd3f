#include "model/rule_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

RuleInput sample(std::int64_t id, std::string_view tag) {
    RuleInput r;
    r.id = id;
    r.label = tag;
    r.family = "ipv4";
    r.protocol = "tcp";
    r.match_port = static_cast<std::uint16_t>(id);
    r.interface = id % 2 == 0 ? "" : "eth0";
    r.destination_ip = "198.51.100.7";
    r.source_ip = "10.0.0.5";
    r.translate_ip = "";
    r.enabled = id % 3 == 0;
    return r;
}

std::vector<RuleInput> read_all(const RuleList& list) { return {list.begin(), list.end()}; }

TEST(RuleList, KeepsRulesAndTheirTextsInOrder) {
    const std::string with_nul("a\0b", 3);
    RuleInput odd = sample(-5, with_nul);
    odd.translate_ip = "\xc3\xa9";
    const std::vector<RuleInput> rules = {sample(1, "one"), odd, sample(0, ""), sample(1, "one")};
    RuleList list;
    for (const RuleInput& rule : rules) list.push_back(rule);
    EXPECT_EQ(read_all(list), rules);
    EXPECT_EQ(list.front(), rules.front());
    EXPECT_EQ(list.back(), rules.back());
    EXPECT_EQ(list[1].label, with_nul);
    EXPECT_TRUE(RuleList{}.empty());
}

// Texts that come in another order than declared (keys of an object in any
// order) still read back under their own names, and the rules around them
// keep theirs.
TEST(RuleList, TextsPutInAnyOrderLandInTheirFields) {
    const std::vector<RuleText> orders[] = {
        {RuleText::translate_ip, RuleText::source_ip, RuleText::destination_ip, RuleText::interface,
         RuleText::protocol, RuleText::family, RuleText::label},
        {RuleText::family, RuleText::label, RuleText::protocol, RuleText::interface, RuleText::destination_ip,
         RuleText::source_ip, RuleText::translate_ip},
        {RuleText::label, RuleText::family, RuleText::protocol, RuleText::interface, RuleText::destination_ip,
         RuleText::translate_ip, RuleText::source_ip},
    };
    RuleList list;
    std::vector<RuleInput> expected;
    std::vector<std::string> texts;  // owns what `expected` views
    texts.reserve(64);
    std::int64_t id = 0;
    for (const auto& order : orders) {
        list.push_back(sample(++id, "in order"));
        expected.push_back(sample(id, "in order"));

        RuleInput rule;
        rule.id = ++id;
        rule.match_port = 7;
        rule.enabled = true;
        std::string_view* fields[] = {&rule.label,          &rule.family,    &rule.protocol, &rule.interface,
                                      &rule.destination_ip, &rule.source_ip, &rule.translate_ip};
        for (const RuleText field : order) {
            const auto k = static_cast<std::size_t>(field);
            texts.push_back("text " + std::to_string(k) + std::string(k * 3, 'x'));
            *fields[k] = texts.back();
            list.put_text(field, texts.back());
        }
        list.close_rule(rule.id, rule.match_port, rule.enabled);
        expected.push_back(rule);
    }
    list.push_back(sample(++id, "last"));
    expected.push_back(sample(id, "last"));
    EXPECT_EQ(read_all(list), expected);
}

TEST(RuleList, EqualMeansTheSameRulesInTheSameOrder) {
    const RuleList a = {sample(1, "x"), sample(2, "y")};
    EXPECT_EQ(a, (RuleList{sample(1, "x"), sample(2, "y")}));
    EXPECT_NE(a, (RuleList{sample(2, "y"), sample(1, "x")}));
    EXPECT_NE(a, (RuleList{sample(1, "x"), sample(2, "yy")}));
    EXPECT_NE(a, (RuleList{sample(1, "x")}));
}

}  // namespace
}  // namespace tessaro
