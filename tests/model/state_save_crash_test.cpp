// A save killed at any moment leaves the complete old document or the
// complete new one.  A child saves two large documents in turn, over and
// over, and is killed with SIGKILL at scattered moments; after each kill
// the state file must read back as one of the two.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include "model/engine_state.h"
#include "support/scratch_dir.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::ScratchDir;

DesiredSet large_set(const std::string& iface, int count) {
    DesiredSet set;
    for (int id = 0; id < count; ++id) set.insert({id, iface});
    return set;
}

// A kill cannot land inside fsync (the child finishes it first), and on a
// disk filesystem fsync is nearly all of a save's time; in memory the kills
// land in encoding, writing and renaming, which is where a torn file would
// come from.
fs::path scratch_base() {
    std::error_code error;
    return fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

TEST(StateSaveCrash, KilledSaveLeavesTheOldOrTheNewDocument) {
    ScratchDir tmp(scratch_base());
    const fs::path state_file = tmp / "runtime" / kStateFileName;
    const DesiredSet first = large_set("eth0", 5000);
    const DesiredSet second = large_set("veth-second", 5000);
    const std::string first_doc = encode_engine_state({first.begin(), first.end()});
    const std::string second_doc = encode_engine_state({second.begin(), second.end()});

    // How long one save takes here decides where the kills land.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(save_engine_state(state_file, i % 2 ? first : second));
    ASSERT_TRUE(save_engine_state(state_file, first));
    const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start) / 5;

    std::mt19937 random(12345);
    // The forked child may save more slowly than the parent measured (its
    // first writes fault in copied pages, more so under sanitizers or load),
    // so the kills are spread over several of its save cycles, and the range
    // widens until a kill has come after one of the child's saves completed.
    long max_delay_us = std::max<long>(6 * save_time.count(), 1000);
    int saw_first = 0;
    int saw_second = 0;
    for (int round = 0; round < 80; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)save_engine_state(state_file, second);
                (void)save_engine_state(state_file, first);
            }
        }
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(0, max_delay_us)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const std::string bytes = read_bytes(state_file);
        const bool is_first = bytes == first_doc;
        const bool is_second = bytes == second_doc;
        ASSERT_TRUE(is_first || is_second) << "round " << round << ": " << bytes.size() << " bytes";
        (is_first ? saw_first : saw_second)++;
        if (saw_second == 0) max_delay_us = max_delay_us * 3 / 2;
    }
    // What survived also loads as what was saved.
    EXPECT_EQ(load_engine_state(state_file.parent_path()).state.applied.size(), 5000u);
    // Some kills came after the child had completed a save, so the check
    // above saw the file change hands and not just the setup's document.
    EXPECT_GT(saw_second, 0);
    std::cout << "one save: " << save_time.count() << " us; after the kills the file held the first document "
              << saw_first << " times, the second " << saw_second << " times\n";
}

}  // namespace
}  // namespace tessaro
