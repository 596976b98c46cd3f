#include "host/runtime_dir.h"

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

TEST(RuntimeDir, GrandparentOfTheExecutablePlusRuntime) {
    ScratchDir tmp;
    HostPaths paths;
    paths.self_exe = tmp / "exe";
    paths.fallback_runtime_dir = "/fallback/runtime";
    struct Case {
        const char* executable;
        const char* runtime;
    };
    const Case cases[] = {
        {"/opt/tessaro/bin/tessaro-bpf", "/opt/tessaro/runtime"},
        {"/usr/sbin/tessaro-bpf", "/usr/runtime"},
        {"/bin/tessaro-bpf", "/runtime"},
        {"//bin//tessaro-bpf", "/runtime"},
        {"/tessaro-bpf", "/fallback/runtime"},
        {"/", "/fallback/runtime"},
    };
    for (const Case& c : cases) {
        fs::remove(paths.self_exe);
        // The link's target need not exist: only its text is looked at.
        fs::create_symlink(c.executable, paths.self_exe);
        EXPECT_EQ(runtime_dir(paths), fs::path(c.runtime)) << c.executable;
    }
}

TEST(RuntimeDir, FallbackWhenTheLocationCannotBeRead) {
    ScratchDir tmp;
    HostPaths paths;
    paths.self_exe = tmp / "missing";
    paths.fallback_runtime_dir = "/fallback/runtime";
    EXPECT_EQ(runtime_dir(paths), fs::path("/fallback/runtime"));
    paths.self_exe = tmp.write("not-a-link", "");
    EXPECT_EQ(runtime_dir(paths), fs::path("/fallback/runtime"));
}

TEST(RuntimeDir, RealExecutableLocation) {
    // The test binary lies in <build>/tests, so its runtime dir is <build>/runtime.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    HostPaths paths;
    paths.self_exe = "/proc/self/exe";
    paths.fallback_runtime_dir = "/fallback";
    EXPECT_EQ(runtime_dir(paths), exe.parent_path().parent_path() / "runtime");
}

}  // namespace
}  // namespace tessaro
