#include "ingress/pin_dir.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/scripted_tools.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::ScriptedTools;
using Calls = std::vector<std::string>;

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CleanPinDir, AbsentDirectoryIsFine) {
    ScratchDir tmp;
    EXPECT_TRUE(clean_pin_dir(tmp / "tessaro"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(CleanPinDir, RemovesTheWholeTreeWithoutFollowingLinksBelow) {
    ScratchDir tmp;
    const fs::path pin = tmp / "tessaro";
    tmp.write("tessaro/xdp_ingress_prog", "prog");
    tmp.write("tessaro/maps/ingress_rules", "map");
    tmp.write("tessaro/maps/deep/er/still", "x");
    tmp.write("outside/keep", "keep");
    fs::create_directory_symlink(tmp / "outside", pin / "maps/dir_link");
    fs::create_symlink(tmp / "outside/keep", pin / "file_link");
    fs::create_symlink(tmp / "nowhere", pin / "dangling");

    ASSERT_TRUE(clean_pin_dir(pin));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pin)));
    EXPECT_EQ(listing(tmp / "outside"), std::vector<std::string>{"keep"});
}

TEST(CleanPinDir, LinkAsPinDirIsRemovedAndItsTargetStays) {
    ScratchDir tmp;
    tmp.write("elsewhere/maps/ingress_rules", "map");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "tessaro");

    ASSERT_TRUE(clean_pin_dir(tmp / "tessaro"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tessaro")));
    EXPECT_EQ(listing(tmp / "elsewhere"), (std::vector<std::string>{"maps", "maps/ingress_rules"}));
}

TEST(CleanPinDir, DanglingLinkCountsAsAbsentAndStays) {
    ScratchDir tmp;
    fs::create_symlink(tmp / "nowhere", tmp / "tessaro");
    EXPECT_TRUE(clean_pin_dir(tmp / "tessaro"));
    EXPECT_TRUE(fs::is_symlink(tmp / "tessaro"));
}

TEST(CleanPinDir, PlainFileIsNotADirectory) {
    ScratchDir tmp;
    tmp.write("tessaro", "not a dir");
    EXPECT_EQ(clean_pin_dir(tmp / "tessaro").error(),
              "failed to clean XDP pin dir: Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_regular_file(tmp / "tessaro"));
}

TEST(CreateMapsDir, LeavesExactlyAnEmptyMapsDirectory) {
    ScratchDir tmp;
    const fs::path pin = tmp / "bpf/tessaro";
    const mode_t old_mask = ::umask(022);
    auto created = create_maps_dir(pin);
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(listing(tmp / "bpf"), (std::vector<std::string>{"tessaro", "tessaro/maps"}));
    struct stat info {};
    ASSERT_EQ(::stat((pin / "maps").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(create_maps_dir(pin));  // already there

    tmp.write("file/tessaro", "x");
    EXPECT_EQ(create_maps_dir(tmp / "file/tessaro").error(),
              "failed to create XDP pin dir: Not a directory (os error 20)");
}

TEST(CleanThenCreate, OldPinsGoAndAnEmptyMapsDirectoryIsLeft) {
    ScratchDir tmp;
    const fs::path pin = tmp / "tessaro";
    tmp.write("tessaro/xdp_ingress_prog", "prog");
    tmp.write("tessaro/maps/ingress_rules", "map");
    ASSERT_TRUE(clean_pin_dir(pin));
    ASSERT_TRUE(create_maps_dir(pin));
    EXPECT_EQ(listing(pin), std::vector<std::string>{"maps"});
}

// The real mount point is named on purpose: PATH holds only the stand-ins,
// so nothing is mounted, and the message can be checked word for word.
const fs::path kBpffs = "/sys/fs/bpf";

TEST(EnsureBpffs, MountedFilesystemIsLeftAlone) {
    ScriptedTools tools;
    tools.add("mountpoint", "exit 0");
    tools.add("mount", "exit 0");
    EXPECT_TRUE(ensure_bpffs(kBpffs));
    EXPECT_EQ(tools.calls(), Calls{"mountpoint -q /sys/fs/bpf"});
}

TEST(EnsureBpffs, MountsWhenTheCheckSaysNo) {
    for (const char* check : {"exit 1", "exit 32", "kill -9 $$"}) {
        ScriptedTools tools;
        tools.add("mountpoint", check);
        tools.add("mount", "exit 0");
        EXPECT_TRUE(ensure_bpffs(kBpffs)) << check;
        EXPECT_EQ(tools.calls(), (Calls{"mountpoint -q /sys/fs/bpf", "mount -t bpf bpf /sys/fs/bpf"}))
            << check;
    }
}

TEST(EnsureBpffs, FailureMessages) {
    {
        ScriptedTools tools;
        tools.add("mountpoint", "exit 1");
        tools.add("mount", "echo 'mount: permission denied' >&2; exit 32");
        EXPECT_EQ(ensure_bpffs(kBpffs).error(), "could not mount /sys/fs/bpf");
    }
    {
        ScriptedTools tools;
        tools.add("mount", "exit 0");
        EXPECT_EQ(ensure_bpffs(kBpffs).error(),
                  "failed to check bpffs mount: No such file or directory (os error 2)");
        EXPECT_TRUE(tools.calls().empty());  // mount is not tried
    }
    {
        ScriptedTools tools;
        tools.add("mountpoint", "exit 1");
        EXPECT_EQ(ensure_bpffs(kBpffs).error(), "failed to mount bpffs: No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace tessaro
