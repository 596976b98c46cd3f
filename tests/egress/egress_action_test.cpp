#include "egress/egress_action.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/scripted_tools.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeHost;
using testing_support::on_call;
using testing_support::ScratchDir;
using testing_support::ScriptedTools;
using Calls = std::vector<std::string>;

// A host in a scratch tree: the object installed beside the engine, a BPF
// filesystem holding what an earlier run left in the pin directory.
struct EgressActionLoad : ::testing::Test {
    FakeHost host;
    const ScratchDir& tmp = host.tmp;
    const HostPaths& paths = host.paths;
    ScriptedTools tools;

    void SetUp() override {
        tools.add("mountpoint");
        tools.add("mount");
        tools.add("bpftool");
        tmp.write("opt/tessaro/bpf/egress_csum.o", "");
        tmp.write("bpffs/tessaro/egress_csum_prog", "stale");
        tmp.write("bpffs/tessaro/maps/ingress_rules", "stale");
    }
    std::string mount_check() const { return "mountpoint -q " + paths.bpffs.string(); }
    std::string load_line() const {
        return "bpftool prog load " + (tmp / "opt/tessaro/bpf/egress_csum.o").string() + " " +
               (tmp / "bpffs/tessaro/egress_csum_prog").string() + " type action";
    }
    // The pin directory as the load finds it: fresh, empty and private.
    bool pin_dir_fresh() const {
        struct stat info = {};
        return ::lstat(paths.pin_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
               (info.st_mode & 07777) == 0700 && fs::is_empty(paths.pin_dir);
    }
};

TEST_F(EgressActionLoad, PinsTheObjectBesideTheEngineInAFreshPinDirectory) {
    EXPECT_EQ(egress_action_pin(paths.pin_dir), tmp / "bpffs/tessaro/egress_csum_prog");
    ASSERT_TRUE(load_egress_action(paths));
    EXPECT_EQ(tools.calls(), (Calls{mount_check(), load_line()}));
    EXPECT_TRUE(pin_dir_fresh());  // the stand-in pins nothing
}

TEST_F(EgressActionLoad, EveryFailureNamesTheAction) {
    {
        ScriptedTools failing;
        failing.add("mountpoint", "exit 1");
        failing.add("mount", "exit 32");
        EXPECT_EQ(load_egress_action(paths).error(), "checksum action: could not mount " + paths.bpffs.string());
        EXPECT_TRUE(fs::exists(paths.pin_dir / "egress_csum_prog"));  // untouched
    }
    {
        tools.add("bpftool", on_call("prog load", 255, "libbpf: failed\nError: failed to load object file\n"));
        EXPECT_EQ(load_egress_action(paths).error(),
                  "checksum action: libbpf: failed\nError: failed to load object file");
    }
    {
        fs::remove(tmp / "opt/tessaro/bpf/egress_csum.o");
        EXPECT_EQ(load_egress_action(paths).error(), "checksum action: object is missing");
        EXPECT_TRUE(pin_dir_fresh());
    }
    {
        fs::remove_all(paths.pin_dir);
        tmp.write("bpffs/tessaro", "a file");
        EXPECT_EQ(load_egress_action(paths).error(),
                  "checksum action: failed to clean XDP pin dir: Not a directory (os error 20)");
    }
}

TEST_F(EgressActionLoad, LoadedOncePerRunWhateverTheOutcome) {
    for (const bool works : {true, false}) {
        ScriptedTools counted;
        counted.add("mountpoint");
        counted.add("bpftool", works ? "exit 0" : "echo refused >&2; exit 1");
        EgressAction action;
        for (int filter = 0; filter < 3; ++filter) {
            EXPECT_EQ(ensure_egress_action(action, paths).has_value(), works);
        }
        EXPECT_EQ(counted.calls(), (Calls{mount_check(), load_line()}));
    }
}

}  // namespace
}  // namespace tessaro
