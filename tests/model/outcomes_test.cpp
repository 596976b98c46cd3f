#include "model/outcomes.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recorded_outcomes.h"

namespace tessaro {
namespace {

using testing_support::Recorded;
using testing_support::recorded;

TEST(Outcomes, AnIdWithoutAnEntryIsInactiveAndNotOk) {
    for (const Outcomes& outcomes : {Outcomes{}, outcomes_for(0), outcomes_for(1000)}) {
        for (std::int64_t id : {std::int64_t{0}, std::int64_t{1}, std::numeric_limits<std::int64_t>::min()}) {
            const RuleOutcome outcome = rule_outcome(outcomes, id);
            EXPECT_EQ(outcome.message, "inactive") << id;
            EXPECT_FALSE(outcome.ok) << id;
        }
    }
}

TEST(Outcomes, TextsJoinInOrderAndTheLastFlagWins) {
    struct Case {
        const char* name;
        std::function<void(Outcomes&)> write;  // writes for id 7
        Recorded read;
    };
    const Case cases[] = {
        {"flag only", [](Outcomes& o) { set_ok(o, 7, true); }, {7, "inactive", true}},
        {"text only", [](Outcomes& o) { append_message(o, 7, "disabled"); }, {7, "disabled", false}},
        {"one empty text", [](Outcomes& o) { append_message(o, 7, ""); }, {7, "", false}},
        {"empty text first",
         [](Outcomes& o) {
             append_message(o, 7, "");
             append_message(o, 7, "x");
         },
         {7, " | x", false}},
        {"three texts, flags in between",
         [](Outcomes& o) {
             set_ok(o, 7, false);
             append_message(o, 7, "disabled");
             set_ok(o, 7, true);
             append_message(o, 7, "active");
             append_message(o, 7, "xdp ingress: no");
         },
         {7, "disabled | active | xdp ingress: no", true}},
        {"flag written false last",
         [](Outcomes& o) {
             append_message(o, 7, "active");
             set_ok(o, 7, true);
             set_ok(o, 7, false);
         },
         {7, "active", false}},
    };
    for (const Case& c : cases) {
        Outcomes outcomes = outcomes_for(1);
        c.write(outcomes);
        EXPECT_EQ(recorded(outcomes), std::vector<Recorded>{c.read}) << c.name;
    }
}

TEST(Outcomes, EntriesKeepTheOrderOfFirstMentionAndOthersStayApart) {
    Outcomes outcomes;
    append_message(outcomes, 3, "a");
    set_ok(outcomes, -1, true);
    append_message(outcomes, 0, "b");
    append_message(outcomes, 3, "c");
    set_ok(outcomes, 3, true);
    EXPECT_EQ(recorded(outcomes),
              (std::vector<Recorded>{{3, "a | c", true}, {-1, "inactive", true}, {0, "b", false}}));
}

// Far more ids than reserved, in patterns that crowd a hash table (runs,
// multiples of large powers of two, the extremes): each reads back what was
// written for it, in order of first mention.
TEST(Outcomes, GrowsPastItsReservationWithoutMixingIds) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 3000; ++i) ids.push_back(i);
    for (std::int64_t i = 1; i <= 3000; ++i) ids.push_back(i << 40);
    for (std::int64_t i = 1; i <= 3000; ++i) ids.push_back(-i * 1024);
    ids.push_back(std::numeric_limits<std::int64_t>::min());
    ids.push_back(std::numeric_limits<std::int64_t>::max());

    for (Outcomes outcomes : {Outcomes{}, outcomes_for(16)}) {
        std::vector<Recorded> expected;
        for (std::int64_t id : ids) {
            append_message(outcomes, id, std::to_string(id));
            set_ok(outcomes, id, id % 3 == 0);
            expected.push_back({id, std::to_string(id), id % 3 == 0});
        }
        // A second pass over every other id: the same entries grow.
        for (std::size_t i = 0; i < ids.size(); i += 2) {
            append_message(outcomes, ids[i], "again");
            expected[i].message += " | again";
        }
        EXPECT_EQ(recorded(outcomes), expected);
        EXPECT_EQ(rule_outcome(outcomes, 3001).message, "inactive");
    }
}

}  // namespace
}  // namespace tessaro
