#include "egress/egress_pref.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(EgressPref, LowThirtyTwoBitsFoldedIntoEvenPreferencesUpTo65534) {
    const struct {
        std::int64_t id;
        std::uint32_t pref;
    } cases[] = {
        {0, 20000},
        {1, 20002},
        {7, 20014},
        {22767, 65534},                        // the last id with a preference of its own
        {22768, 20000},                        // the first that shares one (with id 0)
        {22769, 20002},                        // shares with id 1
        {2147483647, 31774},
        {2147483648, 31776},
        {-1, 43550},                           // low 32 bits all ones: 4294967295 mod 22768 = 11775
        {-5, 43542},
        {std::int64_t{1} << 32, 20000},        // only the low 32 bits count
        {(std::int64_t{1} << 32) + 5, 20010},
        {INT64_MIN, 20000},
        {INT64_MAX, 43550},
    };
    for (const auto& c : cases) EXPECT_EQ(egress_pref(c.id), c.pref) << "id " << c.id;
}

TEST(EgressPref, EveryPreferenceIsOneTcAccepts) {
    // tc refuses preferences above 65535; odd ones stay free between rules.
    for (std::int64_t id = -70000; id <= 70000; ++id) {
        const std::uint32_t pref = egress_pref(id);
        ASSERT_GE(pref, 20000u) << "id " << id;
        ASSERT_LE(pref, 65534u) << "id " << id;
        ASSERT_EQ(pref % 2, 0u) << "id " << id;
    }
}

}  // namespace
}  // namespace tessaro
