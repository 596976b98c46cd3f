#include "apply/report.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

RuleInput rule(std::int64_t id) {
    RuleInput r;
    r.id = id;
    return r;
}

TEST(Report, EmptyRuleSetIsAnEmptyArrayAndALineFeed) {
    EXPECT_EQ(encode_report({}, Outcomes{}), "[]\n");
}

TEST(Report, RulesWithoutOutcomesAreInactiveAndNotOk) {
    Outcomes outcomes;
    set_ok(outcomes, 1, true);
    append_message(outcomes, 1, "active");
    append_message(outcomes, 2, "disabled");
    set_ok(outcomes, 2, false);
    EXPECT_EQ(encode_report({rule(1), rule(2), rule(-3)}, outcomes),
              "[{\"id\":1,\"message\":\"active\",\"ok\":true},"
              "{\"id\":2,\"message\":\"disabled\",\"ok\":false},"
              "{\"id\":-3,\"message\":\"inactive\",\"ok\":false}]\n");
}

TEST(Report, TextsAreJoinedInOrderAndSharedByDuplicateIds) {
    Outcomes outcomes;
    set_ok(outcomes, 7, false);
    append_message(outcomes, 7, "disabled");
    set_ok(outcomes, 7, true);
    append_message(outcomes, 7, "active");
    const std::string object = "{\"id\":7,\"message\":\"disabled | active\",\"ok\":true}";
    EXPECT_EQ(encode_report({rule(7), rule(7)}, outcomes), "[" + object + "," + object + "]\n");
}

TEST(Report, MessagesAreEscapedSoTheReportStaysOneLine) {
    Outcomes outcomes;
    append_message(outcomes, 1, "e\"t\\h\n0\x01: failed");
    EXPECT_EQ(encode_report({rule(1)}, outcomes),
              "[{\"id\":1,\"message\":\"e\\\"t\\\\h\\n0\\u0001: failed\",\"ok\":false}]\n");
}

TEST(Report, MessageWithoutFlagReadsAsNotOk) {
    Outcomes outcomes;
    append_message(outcomes, 4, "no usable interface found");
    EXPECT_EQ(encode_report({rule(4)}, outcomes),
              "[{\"id\":4,\"message\":\"no usable interface found\",\"ok\":false}]\n");
}

}  // namespace
}  // namespace tessaro
