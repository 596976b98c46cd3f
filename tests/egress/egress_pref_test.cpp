#include "egress/egress_pref.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(EgressPref, LowThirtyTwoBitsDoubledAboveTwentyThousandSaturating) {
    const struct {
        std::int64_t id;
        std::uint32_t pref;
    } cases[] = {
        {0, 20000},
        {1, 20002},
        {7, 20014},
        {-1, 4294967295u},                     // low 32 bits all ones
        {std::int64_t{1} << 32, 20000},        // only the low 32 bits count
        {(std::int64_t{1} << 32) + 5, 20010},
        {2147473647, 4294967294u},             // largest id that does not saturate
        {2147473648, 4294967295u},             // the addition saturates
        {2147483647, 4294967295u},
        {2147483648, 4294967295u},             // the doubling alone overflows
        {INT64_MIN, 20000},
        {INT64_MAX, 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(egress_pref(c.id), c.pref) << "id " << c.id;
}

}  // namespace
}  // namespace tessaro
