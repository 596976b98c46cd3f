#include "model/engine_state.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::ScratchDir;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LoadEngineState, AnyProblemGivesAnEmptyState) {
    ScratchDir tmp;
    const fs::path state_file = tmp / kStateFileName;

    auto missing = load_engine_state(tmp.path());
    EXPECT_EQ(missing.path, state_file);
    EXPECT_TRUE(missing.state.applied.empty());

    for (std::string_view damaged : {
             R"({)",
             R"({})",
             R"({"applied": [{"rule_id": "3", "interface": "eth0"}]})",
             R"({"applied": [{"rule_id": 1.0, "interface": "eth0"}]})",
             R"({"applied": [{"rule_id": 3, "interface": "eth0"}]} x)",
             "{\"applied\": [{\"rule_id\": 3, \"interface\": \"eth\xff\"}]}",
         }) {
        tmp.write(kStateFileName, damaged);
        EXPECT_TRUE(load_engine_state(tmp.path()).state.applied.empty()) << damaged;
    }

    fs::remove(state_file);
    fs::create_directory(state_file);
    EXPECT_TRUE(load_engine_state(tmp.path()).state.applied.empty());
}

TEST(LoadEngineState, ReadsEntriesInFileOrderInEitherForm) {
    ScratchDir tmp;
    const std::vector<AppliedRuleRef> expected{{7, "eth1"}, {-2, "eth0"}, {7, "eth1"}};

    tmp.write(kStateFileName, R"({"version": 9, "applied": [
        {"interface": "eth1", "rule_id": 7, "note": [1, {"a": null}]},
        {"rule_id": -2, "interface": "eth0"},
        {"rule_id": 7, "interface": "eth1"}]})");
    EXPECT_EQ(load_engine_state(tmp.path()).state.applied, expected);

    tmp.write(kStateFileName, R"([[[7, "eth1"], [-2, "eth0"], [7, "eth1"]]])");
    EXPECT_EQ(load_engine_state(tmp.path()).state.applied, expected);
}

TEST(ReadEngineState, AMissingFileIsEmptyAndEveryOtherProblemIsSaid) {
    ScratchDir tmp;
    const fs::path state_file = tmp / kStateFileName;
    auto missing = read_engine_state(state_file);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->applied.empty());

    tmp.write(kStateFileName, R"({"applied": [{"rule_id": 3, "interface": "eth0"}, [-1, "eth1"]]})");
    auto read = read_engine_state(state_file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->applied, (std::vector<AppliedRuleRef>{{3, "eth0"}, {-1, "eth1"}}));

    for (std::string_view damaged : {R"({})", R"({"applied": [{"rule_id": 1.0, "interface": "eth0"}]})", "\xff"}) {
        tmp.write(kStateFileName, damaged);
        auto refused = read_engine_state(state_file);
        ASSERT_FALSE(refused) << damaged;
        EXPECT_EQ(refused.error(), state_file.string() + " is not a state document");
    }

    fs::remove(state_file);
    fs::create_directory(state_file);
    auto directory = read_engine_state(state_file);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "cannot read " + state_file.string() + ": Is a directory (os error 21)");

    tmp.write("plain", "x");
    auto not_a_dir = read_engine_state(tmp / "plain" / kStateFileName);
    ASSERT_FALSE(not_a_dir);
    EXPECT_EQ(not_a_dir.error(), "cannot read " + (tmp / "plain" / kStateFileName).string() +
                                     ": Not a directory (os error 20)");
}

TEST(SaveEngineState, WritesTheIndentedDocumentInAscendingOrder) {
    ScratchDir tmp;
    const fs::path state_file = tmp / "runtime" / kStateFileName;
    ASSERT_TRUE(save_engine_state(state_file, {{3, "eth1"}, {3, "eth0"}}));
    EXPECT_EQ(read_bytes(state_file),
              "{\n"
              "  \"applied\": [\n"
              "    {\n"
              "      \"rule_id\": 3,\n"
              "      \"interface\": \"eth0\"\n"
              "    },\n"
              "    {\n"
              "      \"rule_id\": 3,\n"
              "      \"interface\": \"eth1\"\n"
              "    }\n"
              "  ]\n"
              "}");

    ASSERT_TRUE(save_engine_state(state_file, {}));
    EXPECT_EQ(read_bytes(state_file), "{\n  \"applied\": []\n}");
    // Nothing but the state file is left beside it.
    EXPECT_EQ(names_in(tmp / "runtime"), std::vector<std::string>{std::string(kStateFileName)});
}

TEST(SaveEngineState, RoundTripsThroughLoad) {
    ScratchDir tmp;
    const DesiredSet desired{{-5, "eth0"}, {4, "we\"ird\\\n\x01"}, {4, "eth0"}};
    ASSERT_TRUE(save_engine_state(tmp / kStateFileName, desired));
    EXPECT_EQ(load_engine_state(tmp.path()).state.applied,
              std::vector<AppliedRuleRef>(desired.begin(), desired.end()));
}

TEST(SaveEngineState, CreatesDirectoriesAndFileUnderTheCreationMask) {
    ScratchDir tmp;
    const fs::path state_file = tmp / "opt/tessaro/runtime" / kStateFileName;
    for (const auto& [mask, dir_mode, file_mode] : {std::tuple{022u, 0755u, 0644u}, {077u, 0700u, 0600u}}) {
        fs::remove_all(tmp / "opt");
        const mode_t old_mask = ::umask(mask);
        auto saved = save_engine_state(state_file, {{1, "eth0"}});
        ::umask(old_mask);
        ASSERT_TRUE(saved) << saved.error();
        struct stat info = {};
        for (const char* dir : {"opt", "opt/tessaro", "opt/tessaro/runtime"}) {
            ASSERT_EQ(::stat((tmp / dir).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, dir_mode) << dir;
        }
        ASSERT_EQ(::stat(state_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, file_mode);
    }
}

TEST(SaveEngineState, FailuresLeaveTheOldFileAsItWas) {
    ScratchDir tmp;
    tmp.write("blocker", "");
    EXPECT_EQ(save_engine_state(tmp / "blocker/runtime" / kStateFileName, {}).error(),
              "failed to create state dir: Not a directory (os error 20)");
    EXPECT_EQ(save_engine_state(tmp / "blocker" / kStateFileName, {}).error(),
              "failed to create state dir: File exists (os error 17)");

    // A directory where the file belongs: the replacement cannot take its place.
    fs::create_directories(tmp / "runtime" / kStateFileName / "inside");
    EXPECT_EQ(save_engine_state(tmp / "runtime" / kStateFileName, {{1, "eth0"}}).error(),
              "failed to write state: Is a directory (os error 21)");
    EXPECT_EQ(names_in(tmp / "runtime"), std::vector<std::string>{std::string(kStateFileName)});
}

TEST(SaveEngineState, WriteFailureLeavesTheOldDocumentWhole) {
    ScratchDir tmp;
    const fs::path state_file = tmp / kStateFileName;
    DesiredSet large;
    for (int id = 0; id < 2000; ++id) large.insert({id, "eth0"});
    ASSERT_TRUE(save_engine_state(state_file, large));
    const std::string old_bytes = read_bytes(state_file);

    // The child may write no more than 4 KiB per file: the write of the new
    // document stops part way, the way a full filesystem stops it.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        DesiredSet other;
        for (int id = 0; id < 3000; ++id) other.insert({id, "eth1"});
        auto saved = save_engine_state(state_file, other);
        const std::string message = saved ? "ok" : saved.error();
        (void)!::write(report[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string message;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    EXPECT_EQ(message, "failed to write state: File too large (os error 27)");
    EXPECT_EQ(read_bytes(state_file), old_bytes);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{std::string(kStateFileName)});
}

}  // namespace
}  // namespace tessaro
