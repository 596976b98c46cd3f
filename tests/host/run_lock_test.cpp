// The run lock on the runtime directory: an apply run holds it alone and
// waits for it as long as it takes, a reader shares it and gives up after a
// while, and where the directory cannot be had the run goes on without it.
#include "host/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScratchDir;
using testing_support::tree_listing;

// Someone else on the same directory: a descriptor of its own (flock locks
// belong to open descriptions, so it competes with the lock under test even
// from this process).
struct OtherHolder {
    Fd fd;
    explicit OtherHolder(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    // 0 when taken, else the errno of the refusal.
    int try_lock(int operation) const { return ::flock(fd.get(), operation | LOCK_NB) == 0 ? 0 : errno; }
};

// Waits up to 10 s for `done`; whether it came.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Whether the kernel lists `pid` as waiting for a flock lock.
bool waits_in_flock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, access, holder;
        words >> number >> arrow >> kind >> advisory >> access >> holder;
        if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
    }
    return false;
}

// Whether `pid` has a descriptor of `dir` open.
bool has_open(pid_t pid, const fs::path& dir) {
    std::error_code ignored;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        if (fs::equivalent(fd.path(), dir, ignored)) return true;
    }
    return false;
}

// Runs `act` in a child process, which first lets go of the holder's
// descriptor (a copy would keep the holder's lock alive); its exit status
// is what `act` returned.
pid_t start_child(OtherHolder& holder, const std::function<int()>& act) {
    const pid_t child = ::fork();
    if (child == 0) {
        holder.fd.reset();
        ::_exit(act());
    }
    return child;
}

// The child's exit status; -1 when it did not exit normally or not within
// 10 s (then it is killed).
int exit_status(pid_t child) {
    int status = 0;
    if (child < 0) return -1;
    if (!eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool still_running(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == 0;
}

class RunLockTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(dir); }
    ScratchDir tmp;
    const fs::path dir = tmp / "runtime";
};

TEST_F(RunLockTest, AnApplyRunHoldsItAloneUntilItEnds) {
    const OtherHolder other(dir);
    {
        const RunLock lock = lock_run_exclusive(dir);
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(other.try_lock(LOCK_SH), EWOULDBLOCK);
        EXPECT_NE(::fcntl(lock.dir.get(), F_GETFD) & FD_CLOEXEC, 0) << "the tools of the run would hold it too";
    }
    EXPECT_EQ(other.try_lock(LOCK_EX), 0) << "still held after the run";
    EXPECT_EQ(tree_listing(tmp.path()), std::vector<std::string>{"runtime"}) << "no lock file appears";
}

TEST_F(RunLockTest, AnApplyRunWaitsForTheHolderHoweverLong) {
    OtherHolder reader(dir);
    ASSERT_EQ(reader.try_lock(LOCK_SH), 0);
    const pid_t child = start_child(reader, [&] { return lock_run_exclusive(dir).held() ? 0 : 1; });
    EXPECT_TRUE(eventually([&] { return waits_in_flock(child); })) << "the second run does not wait for the lock";
    EXPECT_TRUE(still_running(child));
    reader.fd.reset();
    EXPECT_EQ(exit_status(child), 0) << "the second run did not get the lock once it was free";
}

TEST_F(RunLockTest, AnApplyRunMakesAMissingRuntimeDirectoryToLockIt) {
    const fs::path fresh = tmp / "opt/tessaro/runtime";
    const RunLock lock = lock_run_exclusive(fresh);
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(OtherHolder(fresh).try_lock(LOCK_SH), EWOULDBLOCK);
}

TEST_F(RunLockTest, ReadersShareIt) {
    const OtherHolder reader(dir);
    ASSERT_EQ(reader.try_lock(LOCK_SH), 0);
    auto lock = lock_run_shared(dir, 0ms, 10ms);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(OtherHolder(dir).try_lock(LOCK_EX), EWOULDBLOCK) << "a reader's share keeps an apply run out";
}

TEST_F(RunLockTest, AReaderGivesUpOnAnApplyRunThatGoesOn) {
    const OtherHolder apply(dir);
    ASSERT_EQ(apply.try_lock(LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    auto lock = lock_run_shared(dir, 200ms, 20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "gave up before its time";
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), "an apply run is under way: it still holds the lock on " + dir.string() + " after 0.2 s");
}

TEST_F(RunLockTest, AReaderWaitsForAnApplyRunThatEnds) {
    OtherHolder apply(dir);
    ASSERT_EQ(apply.try_lock(LOCK_EX), 0);
    const pid_t child = start_child(apply, [&] {
        auto lock = lock_run_shared(dir, 10s, 10ms);
        return lock && lock->held() ? 0 : 1;
    });
    EXPECT_TRUE(eventually([&] { return has_open(child, dir); })) << "the reader never tried";
    apply.fd.reset();
    EXPECT_EQ(exit_status(child), 0) << "the reader did not get its share once the apply run had ended";
}

// Where the runtime directory cannot be had, both go on without the lock
// (and the reader without waiting); what the run then reads or writes there
// fails or succeeds as it would have without it.
TEST_F(RunLockTest, WithoutADirectoryToOpenRunsGoOnUnlocked) {
    const fs::path target = tmp / "elsewhere";
    fs::create_directory(target);
    fs::create_directory_symlink(target, tmp / "link");
    tmp.write("file", "");
    struct Case {
        const char* name;
        fs::path path;
    };
    const Case cases[] = {
        {"a symbolic link to a directory", tmp / "link"},
        {"a regular file", tmp / "file"},
        {"below a regular file", tmp / "file/runtime"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(lock_run_exclusive(c.path).held()) << c.name;
        auto shared = lock_run_shared(c.path, 0ms, 10ms);
        ASSERT_TRUE(shared.has_value()) << c.name << ": " << shared.error();
        EXPECT_FALSE(shared->held()) << c.name;
    }
    EXPECT_EQ(OtherHolder(target).try_lock(LOCK_EX), 0) << "the link's target was locked";
    EXPECT_TRUE(fs::is_regular_file(tmp / "file"));
}

TEST_F(RunLockTest, AReaderMakesNoMissingDirectory) {
    auto lock = lock_run_shared(tmp / "missing", 0ms, 10ms);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace tessaro
