#include "host/bpffs.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/scripted_tools.h"
#include "support/skip_or_fail.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::tree_listing;
using testing_support::ScriptedTools;
using Calls = std::vector<std::string>;

std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// ---------------------------------------------------------------------------
// Cleaning and creating on a plain directory tree.

TEST(CleanPinDir, AbsentDirectoryIsFine) {
    ScratchDir tmp;
    EXPECT_TRUE(clean_pin_dir(tmp / "tessaro"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(clean_pin_dir(tmp / "no-parent/tessaro"));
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
    EXPECT_EQ(tree_listing(tmp / "outside"), std::vector<std::string>{"keep"});
}

// A link at the pin directory's path is removed, never followed, whether
// its target exists or not.
TEST(CleanPinDir, LinkAsPinDirIsRemovedAndItsTargetStays) {
    ScratchDir tmp;
    tmp.write("elsewhere/maps/ingress_rules", "map");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "tessaro");
    ASSERT_TRUE(clean_pin_dir(tmp / "tessaro"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tessaro")));
    EXPECT_EQ(tree_listing(tmp / "elsewhere"), (std::vector<std::string>{"maps", "maps/ingress_rules"}));

    fs::create_symlink(tmp / "nowhere", tmp / "tessaro");
    ASSERT_TRUE(clean_pin_dir(tmp / "tessaro"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tessaro")));
}

TEST(CleanPinDir, PlainFileIsNotADirectory) {
    ScratchDir tmp;
    tmp.write("tessaro", "not a dir");
    EXPECT_EQ(clean_pin_dir(tmp / "tessaro").error(),
              "failed to clean XDP pin dir: Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_regular_file(tmp / "tessaro"));
}

TEST(CreatePinDir, CreatesPrivateDirectoriesWhateverTheMask) {
    ScratchDir tmp;
    const fs::path pin = tmp / "tessaro";
    const mode_t old_mask = ::umask(0);
    auto created = create_pin_dir(pin, {"maps"});
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(tree_listing(tmp.path()), (std::vector<std::string>{"tessaro", "tessaro/maps"}));
    for (const fs::path& dir : {pin, pin / "maps"}) {
        const auto info = lstat_of(dir);
        ASSERT_TRUE(info) << dir;
        EXPECT_TRUE(S_ISDIR(info->st_mode)) << dir;
        EXPECT_EQ(info->st_mode & 07777, 0700u) << dir;
        EXPECT_EQ(info->st_uid, ::geteuid()) << dir;
    }

    fs::remove_all(pin);
    ASSERT_TRUE(create_pin_dir(pin));
    EXPECT_EQ(tree_listing(tmp.path()), std::vector<std::string>{"tessaro"});
}

// Whatever is at the path was put there after cleaning: it is never taken
// over, whatever it is, and nothing is created below or through it.
TEST(CreatePinDir, AnythingAlreadyThereIsAFailure) {
    const std::string exists = "failed to create XDP pin dir: File exists (os error 17)";
    ScratchDir tmp;
    fs::create_directory(tmp / "dir");
    tmp.write("file", "x");
    fs::create_directory(tmp / "target");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    for (const char* name : {"dir", "file", "link", "dangling"}) {
        EXPECT_EQ(create_pin_dir(tmp / name, {"maps"}).error(), exists) << name;
    }
    EXPECT_TRUE(fs::is_empty(tmp / "dir"));
    EXPECT_TRUE(fs::is_empty(tmp / "target"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "nowhere")));
}

TEST(CreatePinDir, ParentMustBeAReachableDirectoryThatIsNoLink) {
    ScratchDir tmp;
    EXPECT_EQ(create_pin_dir(tmp / "missing/tessaro").error(),
              "failed to create XDP pin dir: No such file or directory (os error 2)");
    tmp.write("file", "x");
    EXPECT_EQ(create_pin_dir(tmp / "file/tessaro").error(),
              "failed to create XDP pin dir: Not a directory (os error 20)");
    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "bpffs");
    EXPECT_FALSE(create_pin_dir(tmp / "bpffs/tessaro"));
    EXPECT_TRUE(fs::is_empty(tmp / "real"));
}

TEST(IsPrivateDir, OwnerAndWriteBits) {
    const struct {
        mode_t mode;
        uid_t owner;
        bool is_private;
    } cases[] = {
        {S_IFDIR | 0700, 0, true},   {S_IFDIR | 0755, 0, true},   {S_IFDIR | 01700, 0, true},
        {S_IFDIR | 0700, 65534, false}, {S_IFDIR | 0770, 0, false}, {S_IFDIR | 0702, 0, false},
        {S_IFDIR | 01777, 0, false}, {S_IFREG | 0600, 0, false},  {S_IFLNK | 0700, 0, false},
    };
    for (const auto& c : cases) {
        struct stat info = {};
        info.st_mode = c.mode;
        info.st_uid = c.owner;
        EXPECT_EQ(is_private_dir(info, 0), c.is_private) << std::oct << c.mode << " uid " << std::dec << c.owner;
    }
}

// ---------------------------------------------------------------------------
// On a real BPF filesystem, whose root every user may write to, with the
// hostile entries made by an unprivileged user.

constexpr uid_t kNobody = 65534;

// Runs `act` in a child process that has dropped to nobody; returns what it
// returned (an errno, 0 for success), or -1 when the child did not get that far.
int as_nobody(const std::function<int()>& act) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
        ::_exit(act());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

int errno_of(int result) { return result == 0 ? 0 : errno; }

class RealBpffs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_reason_ = "needs root to mount a BPF filesystem";
            return;
        }
        // A mount namespace of this test process alone: the filesystems
        // mounted below are never seen by the host and go with the process.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip_reason_ = std::string("no private mount namespace here: ") + std::strerror(errno);
        }
    }

    void SetUp() override {
        if (!skip_reason_.empty()) return tests::skip_or_fail(skip_reason_);
        // nobody must be able to walk down to the filesystem.
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        fs::create_directory(bpffs);
        if (::mount("bpf", bpffs.c_str(), "bpf", 0, nullptr) != 0) {
            return tests::skip_or_fail(std::string("cannot mount a BPF filesystem: ") + std::strerror(errno));
        }
        mounted = true;
        const auto root = lstat_of(bpffs);
        ASSERT_TRUE(root);
        ASSERT_EQ(root->st_mode & 07777, 01777u) << "every user may write to a fresh BPF filesystem";
        // What the kernel itself shows there (iterators of loaded objects).
        own_entries = tree_listing(bpffs);
    }

    void TearDown() override {
        if (mounted) ::umount2(bpffs.c_str(), MNT_DETACH);
    }

    // The pin directory, checked: a directory of root's that no one else may
    // write to, with `maps` below it alike.
    void expect_private_pin_dir() const {
        for (const fs::path& dir : {pin, pin / "maps"}) {
            const auto info = lstat_of(dir);
            ASSERT_TRUE(info) << dir;
            EXPECT_TRUE(S_ISDIR(info->st_mode)) << dir;
            EXPECT_EQ(info->st_uid, 0u) << dir;
            EXPECT_EQ(info->st_mode & 07777, 0700u) << dir;
        }
    }

    ScratchDir tmp;
    fs::path bpffs = tmp / "bpffs";
    fs::path pin = bpffs / "tessaro";
    bool mounted = false;
    std::vector<std::string> own_entries;
    static inline std::string skip_reason_;
};

// What an unprivileged user may leave at the pin directory's path between
// two runs; cleaning removes it, and the directory the engine then creates
// is its own.
struct HostileEntry {
    const char* name;
    std::function<int(const fs::path& bpffs)> make;  // run as nobody
    std::vector<std::string> left_beside;            // what stays in the filesystem
};

const HostileEntry kHostileEntries[] = {
    {"DanglingLink",
     [](const fs::path& bpffs) { return errno_of(::symlink("/nonexistent", (bpffs / "tessaro").c_str())); },
     {}},
    {"LinkToTheirDirectory",
     [](const fs::path& bpffs) {
         if (::mkdir((bpffs / "decoy").c_str(), 0777) != 0 || ::mkdir((bpffs / "decoy/maps").c_str(), 0777) != 0)
             return errno;
         return errno_of(::symlink((bpffs / "decoy").c_str(), (bpffs / "tessaro").c_str()));
     },
     {"decoy", "decoy/maps"}},
    {"TheirDirectoryWithContent",
     [](const fs::path& bpffs) {
         if (::mkdir((bpffs / "tessaro").c_str(), 0777) != 0 || ::mkdir((bpffs / "tessaro/maps").c_str(), 0777) != 0)
             return errno;
         return errno_of(::symlink("/elsewhere", (bpffs / "tessaro/maps/ingress_rules").c_str()));
     },
     {}},
};

void PrintTo(const HostileEntry& e, std::ostream* os) { *os << e.name; }

class HostileEntryTable : public RealBpffs, public ::testing::WithParamInterface<HostileEntry> {};

TEST_P(HostileEntryTable, IsCleanedAwayAndThePinDirIsCreatedPrivate) {
    const HostileEntry& entry = GetParam();
    ASSERT_EQ(as_nobody([&] { return entry.make(bpffs); }), 0) << "nobody could not make the entry";

    ASSERT_TRUE(clean_pin_dir(pin));
    std::vector<std::string> left = own_entries;
    left.insert(left.end(), entry.left_beside.begin(), entry.left_beside.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(tree_listing(bpffs), left);
    auto created = create_pin_dir(pin, {"maps"});
    ASSERT_TRUE(created) << created.error();
    expect_private_pin_dir();
    // nobody can no longer put anything into it.
    EXPECT_EQ(as_nobody([&] { return errno_of(::mkdir((pin / "maps/x").c_str(), 0777)); }), EACCES);
}

INSTANTIATE_TEST_SUITE_P(RealBpffs, HostileEntryTable, ::testing::ValuesIn(kHostileEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// An entry made in the gap between cleaning and creating (an unprivileged
// loop of mkdir can win it) is never used: creating fails and leaves it as
// it is, with nothing created below or through it.
TEST_F(RealBpffs, EntryMadeAfterCleaningIsRefused) {
    const std::string exists = "failed to create XDP pin dir: File exists (os error 17)";
    ASSERT_TRUE(clean_pin_dir(pin));
    ASSERT_EQ(as_nobody([&] { return errno_of(::mkdir(pin.c_str(), 0777)); }), 0);
    EXPECT_EQ(create_pin_dir(pin, {"maps"}).error(), exists);
    const auto info = lstat_of(pin);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->st_uid, kNobody);
    EXPECT_TRUE(fs::is_empty(pin));

    ASSERT_TRUE(clean_pin_dir(pin));
    ASSERT_EQ(as_nobody([&] {
                  if (::mkdir((bpffs / "decoy").c_str(), 0777) != 0) return errno;
                  return errno_of(::symlink((bpffs / "decoy").c_str(), pin.c_str()));
              }),
              0);
    EXPECT_EQ(create_pin_dir(pin, {"maps"}).error(), exists);
    EXPECT_TRUE(fs::is_empty(bpffs / "decoy"));
}

// ---------------------------------------------------------------------------
// The mount check, with stand-in tools.  The real mount point is named on
// purpose: PATH holds only the stand-ins, so nothing is mounted, and the
// message can be checked word for word.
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
