#include "model/plan_rules.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recorded_outcomes.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::Recorded;
using testing_support::recorded;
using Records = std::vector<Recorded>;

RuleInput rule(std::int64_t id, std::string_view interface = "", std::string_view family = "ipv4",
               bool enabled = true) {
    RuleInput r;
    r.id = id;
    r.family = family;
    r.interface = interface;
    r.enabled = enabled;
    return r;
}

TEST(IsEligible, EnabledAndFamilyIpv4InAnyAsciiCase) {
    for (const char* family : {"ipv4", "IPv4", "IPV4", "iPv4"}) {
        EXPECT_TRUE(is_eligible(rule(1, "", family))) << family;
        EXPECT_FALSE(is_eligible(rule(1, "", family, false))) << family;
    }
    for (const char* family : {"ipv6", " ipv4", "ipv4 ", "ipv", "ipv44", "", "\xc4\xb0pv4"}) {
        EXPECT_FALSE(is_eligible(rule(1, "", family))) << family;
    }
}

// A network-device directory holding the given entries.
class PlanRules : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("tessaro_plan_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void devices(std::initializer_list<const char*> names) {
        for (const char* name : names) fs::create_directory(dir_ / name);
    }

    fs::path dir_;
    Outcomes outcomes_;
};

TEST_F(PlanRules, EmptyPayloadPlansNothing) {
    auto desired = plan_rules({}, outcomes_, dir_);
    ASSERT_TRUE(desired) << desired.error();
    EXPECT_TRUE(desired->empty());
    EXPECT_TRUE(recorded(outcomes_).empty());
}

TEST_F(PlanRules, RecordsOnlyTheFirstReasonThatHolds) {
    devices({"lo", "veth1", "docker0"});  // nothing usable
    const RuleList rules = {
        rule(1, "", "ipv6", false),    // disabled wins over the family
        rule(2, "eth0", " ipv4"),      // family checked before the interface
        rule(3, " \t"),                // blank text, no usable interface
        rule(4, "eth9", "IPv4"),       // named interface, not on the host
        rule(5, "lo"),                 // named, exclusions do not apply
    };
    auto desired = plan_rules(rules, outcomes_, dir_);
    ASSERT_TRUE(desired) << desired.error();
    EXPECT_EQ(*desired, (DesiredSet{{4, "eth9"}, {5, "lo"}}));
    EXPECT_EQ(recorded(outcomes_), (Records{{1, "disabled", false},
                                            {2, "only ipv4 is supported", false},
                                            {3, "no usable interface found", false}}));
}

TEST_F(PlanRules, PairsAreOrderedBySignedIdThenNameAndHeldOnce) {
    devices({"eth1", "eth0", "lo"});
    const RuleList rules = {
        rule(7),            // eth0, eth1
        rule(-3, "eth1"),
        rule(7, " eth1 "),  // same id and name as the first rule: held once
        rule(7, "", "ipv6"),
        rule(-9223372036854775807 - 1, "b"),
        rule(0, "\xc3\xa9"),
        rule(0, "z"),
    };
    auto desired = plan_rules(rules, outcomes_, dir_);
    ASSERT_TRUE(desired) << desired.error();
    const std::vector<AppliedRuleRef> expected = {
        {-9223372036854775807 - 1, "b"}, {-3, "eth1"}, {0, "z"}, {0, "\xc3\xa9"},
        {7, "eth0"},                     {7, "eth1"},
    };
    EXPECT_EQ(std::vector<AppliedRuleRef>(desired->begin(), desired->end()), expected);
    // Rules sharing an id share their entries: the rejected duplicate's
    // reason lands on id 7 although the other two rules with that id pass.
    EXPECT_EQ(recorded(outcomes_), (Records{{7, "only ipv4 is supported", false}}));
}

TEST_F(PlanRules, SharedIdsAccumulateReasonsAndTheLastFlagWins) {
    const RuleList rules = {rule(5, "", "ipv4", false), rule(5, "", "ipv6")};
    set_ok(outcomes_, 5, true);
    auto desired = plan_rules(rules, outcomes_, dir_);
    ASSERT_TRUE(desired) << desired.error();
    EXPECT_EQ(recorded(outcomes_), (Records{{5, "disabled | only ipv4 is supported", false}}));
}

TEST_F(PlanRules, AFailingListingEndsPlanningWithItsMessage) {
    const auto missing = dir_ / "absent";
    const RuleList rules = {rule(1, "", "ipv4", false), rule(2), rule(3, "", "ipv6")};
    auto desired = plan_rules(rules, outcomes_, missing);
    ASSERT_FALSE(desired);
    EXPECT_EQ(desired.error(), "failed to read interfaces: No such file or directory (os error 2)");
    // Rules before the failing one were screened; none after it.
    EXPECT_EQ(recorded(outcomes_), (Records{{1, "disabled", false}}));

    // Named interfaces never touch the directory.
    Outcomes fresh;
    auto named = plan_rules({rule(4, "eth0")}, fresh, missing);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named, (DesiredSet{{4, "eth0"}}));
}

}  // namespace
}  // namespace tessaro
