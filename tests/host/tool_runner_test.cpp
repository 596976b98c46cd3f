#include "host/tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

Result<ToolOutput> sh(const std::string& script, Args extra = {}) {
    Args args{"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_captured("sh", args);
}

TEST(ExitOk, OnlyNormalExitWithZero) {
    EXPECT_TRUE(exit_ok(0));
    EXPECT_FALSE(exit_ok(1 << 8));
    EXPECT_FALSE(exit_ok(SIGKILL));  // terminated by a signal
}

TEST(RunCaptured, ReportsExitCodesAndKeepsBothStreams) {
    auto r = sh("printf 'out'; printf 'err' >&2; exit 3");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(WIFEXITED(r->status));
    EXPECT_EQ(WEXITSTATUS(r->status), 3);
    EXPECT_FALSE(exit_ok(r->status));
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");

    auto ok = sh("exit 0");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(exit_ok(ok->status));
    EXPECT_EQ(ok->out, "");
    EXPECT_EQ(ok->err, "");
}

TEST(RunCaptured, PassesEachArgumentAsOneElementUnchanged) {
    // An empty argument stays an argument; blanks, quotes and globs are not
    // touched because no shell sees them.
    auto r = sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done", {"", "a b", "*", "'q'", "$HOME"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "[][a b][*]['q'][$HOME]");
}

TEST(RunCaptured, DrainsLargeOutputOnBothStreamsWithoutBlocking) {
    // Each stream gets 4 MiB, far beyond a pipe's buffer, written in
    // alternation so that the child blocks on whichever pipe is not read.
    const std::string script =
        "i=0; while [ $i -lt 16 ]; do "
        "head -c 262144 /dev/zero | tr '\\0' o; "
        "head -c 262144 /dev/zero | tr '\\0' e >&2; "
        "i=$((i+1)); done; printf END; printf END >&2";
    auto r = sh(script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(exit_ok(r->status));
    const std::size_t body = 16u * 262144u;
    ASSERT_EQ(r->out.size(), body + 3);
    ASSERT_EQ(r->err.size(), body + 3);
    EXPECT_EQ(r->out.find_first_not_of('o'), body);
    EXPECT_EQ(r->err.find_first_not_of('e'), body);
    EXPECT_EQ(r->out.substr(body), "END");
    EXPECT_EQ(r->err.substr(body), "END");
}

TEST(RunCaptured, KeepsEveryByteIncludingNulAndInvalidUtf8) {
    auto r = sh("printf 'a\\000b\\377\\n'");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, std::string("a\0b\xff\n", 5));
}

TEST(RunCaptured, ChildKilledBySignalIsAFailure) {
    auto r = sh("printf 'partial' >&2; kill -KILL $$");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(WIFSIGNALED(r->status));
    EXPECT_EQ(WTERMSIG(r->status), SIGKILL);
    EXPECT_FALSE(exit_ok(r->status));
    EXPECT_EQ(tool_message(*r, false), "partial");
}

TEST(RunCaptured, StandardInputIsTheNullDevice) {
    auto r = sh("cat; readlink /proc/self/fd/0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "/dev/null\n");
}

TEST(RunCaptured, MissingProgramIsAStartError) {
    auto r = run_captured("tessaro-no-such-tool", {"x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    auto s = run_status("tessaro-no-such-tool", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "No such file or directory (os error 2)");
}

TEST(RunCaptured, RefusesArgumentsWithNulBytes) {
    const std::string with_nul("rm\0-rf", 6);
    for (const auto& r : {run_captured("sh", {"-c", with_nul}), run_captured(with_nul, {})}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "argument contains a NUL byte");
    }
    auto s = run_status("sh", {"-c", with_nul});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "argument contains a NUL byte");
}

// Lists the child's open descriptors with their targets, leaving out the
// handle `ls` itself holds on the directory it lists.
std::map<int, std::string> child_fds(const ToolOutput& out) {
    std::map<int, std::string> fds;
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto start = line.rfind(' ', arrow - 1) + 1;
        const int fd = std::stoi(line.substr(start, arrow - start));
        std::string target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        fds[fd] = target;
    }
    return fds;
}

// The descriptors above 2 that this process leaves open across exec, i.e.
// whatever any child inherits anyway (the test's launcher may pass some).
std::set<int> inheritable_fds() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
    }
    return fds;
}

TEST(RunCaptured, NoPipeEndLeaksIntoTheChild) {
    // A pipe the test deliberately leaves inheritable must show up in the
    // child: this proves the listing sees leaks at all.
    int marker[2];
    ASSERT_EQ(::pipe(marker), 0);
    const auto expected_extra = inheritable_fds();
    auto r = run_captured("ls", {"-l", "/proc/self/fd/"});
    ::close(marker[0]);
    ::close(marker[1]);
    ASSERT_TRUE(r) << r.error();
    const auto fds = child_fds(*r);
    EXPECT_TRUE(expected_extra.contains(marker[0]));
    EXPECT_TRUE(expected_extra.contains(marker[1]));
    std::set<int> extra;
    for (const auto& [fd, target] : fds) {
        if (fd > 2) extra.insert(fd);
    }
    EXPECT_EQ(extra, expected_extra) << r->out;
    ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << r->out;
    EXPECT_EQ(fds.at(0), "/dev/null");
    EXPECT_TRUE(fds.at(1).starts_with("pipe:[")) << fds.at(1);
    EXPECT_TRUE(fds.at(2).starts_with("pipe:[")) << fds.at(2);
    EXPECT_NE(fds.at(1), fds.at(2));
}

TEST(RunStatus, ReturnsTheChildsStatusWithInheritedStreams) {
    auto ok = run_status("true", {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(exit_ok(*ok));
    auto code = run_status("sh", {"-c", "exit 7"});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(WEXITSTATUS(*code), 7);

    // The child's standard output is the engine's own: point ours at a file
    // and look there.
    const auto path = std::filesystem::temp_directory_path() /
                      ("tessaro_run_status_" + std::to_string(::getpid()));
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    auto printed = run_status("sh", {"-c", "printf inherited"});
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(content, "inherited");
}

TEST(ToolMessage, FallsBackToStandardOutputOnlyWhenAllowed) {
    ToolOutput out{1 << 8, "  line from stdout\n", " \t\n"};
    EXPECT_EQ(tool_message(out, true), "line from stdout");
    EXPECT_EQ(tool_message(out, false), "");
    ToolOutput both{1 << 8, "stdout text", "stderr text\n"};
    EXPECT_EQ(tool_message(both, true), "stderr text");
    EXPECT_EQ(tool_message(ToolOutput{1 << 8, "", ""}, true), "");
}

TEST(ToolMessage, DecodesLossilyAndTrimsUnicodeWhiteSpace) {
    // U+3000 and U+00A0 around the text, an invalid byte inside it.
    ToolOutput out{1 << 8, "", "\xe3\x80\x80\xc2\xa0" "bad \xff byte\xc2\xa0\n"};
    EXPECT_EQ(tool_message(out, false), "bad \xef\xbf\xbd byte");
}

// Runs `script` as bpftool: a directory holding an executable named
// bpftool is put first on PATH for the duration of the test.
class FakeBpftool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tessaro_fake_bpftool_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    void install(const std::string& script) {
        const auto tool = dir_ / "bpftool";
        std::ofstream(tool) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    std::filesystem::path dir_;
    std::string old_path_;
};

TEST_F(FakeBpftool, MessagesFollowTheExitStatusAndStreams) {
    struct Case {
        const char* script;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {"printf 'noise' >&2; exit 0", true, ""},
        {"printf ' \\n' >&2; echo 'Error: map not found'; exit 1", false, "Error: map not found"},
        {"echo 'from stderr' >&2; echo 'from stdout'; exit 2", false, "from stderr"},
        {"exit 1", false, ""},
        {"printf 'x\\377\\n' >&2; exit 1", false, "x\xef\xbf\xbd"},
        {"echo \"$#:$1:$2\" >&2; exit 1", false, "2:prog:show"},
        {"kill -TERM $$", false, ""},
    };
    for (const auto& c : cases) {
        install(c.script);
        auto r = run_bpftool({"prog", "show"});
        EXPECT_EQ(r.has_value(), c.ok) << c.script;
        if (!r) {
            EXPECT_EQ(r.error(), c.message) << c.script;
        }
    }
}

TEST_F(FakeBpftool, StartErrorsCarryThePrefix) {
    // The directory on PATH holds no bpftool; the rest of PATH is dropped.
    ::setenv("PATH", dir_.c_str(), 1);
    auto missing = run_bpftool({"prog", "show"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to execute bpftool: No such file or directory (os error 2)");

    auto nul = run_bpftool({std::string("a\0b", 3)});
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "failed to execute bpftool: argument contains a NUL byte");
}

}  // namespace
}  // namespace tessaro
