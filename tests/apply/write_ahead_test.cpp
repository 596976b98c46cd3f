#include "apply/write_ahead.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::ScratchDir;

struct WriteAheadTest : ::testing::Test {
    ScratchDir scratch;
    LoadedState previous{.path = scratch / "runtime" / std::string(kStateFileName),
                         .state = {.applied = {{9, "eth9"}, {1, "eth0"}, {9, "eth9"}}}};
};

TEST_F(WriteAheadTest, SavesPreviousAndPlannedPairsFirstAndWhatWasAppliedLast) {
    const DesiredSet desired{{1, "eth0"}, {2, "eth1"}};
    auto ahead = write_state_ahead(previous, desired);
    ASSERT_TRUE(ahead) << ahead.error();
    EXPECT_EQ(read_bytes(previous.path), encode_engine_state({{1, "eth0"}, {2, "eth1"}, {9, "eth9"}}));

    // A pair the file lists already is not saved again.
    fs::remove(previous.path);
    ASSERT_TRUE(record_touched_pair(*ahead, {2, "eth1"}));
    EXPECT_FALSE(fs::exists(previous.path));
    // One it lacks is.
    ASSERT_TRUE(record_touched_pair(*ahead, {2, "eth7"}));
    EXPECT_EQ(read_bytes(previous.path),
              encode_engine_state({{1, "eth0"}, {2, "eth1"}, {2, "eth7"}, {9, "eth9"}}));

    ASSERT_TRUE(save_applied_state(*ahead));
    EXPECT_EQ(read_bytes(previous.path), encode_engine_state({{1, "eth0"}, {2, "eth1"}, {2, "eth7"}}));
}

TEST_F(WriteAheadTest, FailedFirstSaveIsTheRunsMessage) {
    fs::create_directories(previous.path);
    auto ahead = write_state_ahead(previous, {{1, "eth0"}});
    ASSERT_FALSE(ahead);
    EXPECT_EQ(ahead.error(), "failed to write state: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tessaro
