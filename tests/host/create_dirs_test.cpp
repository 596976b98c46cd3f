#include "host/create_dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace tessaro {
namespace {

using testing_support::ScratchDir;

TEST(CreateDirs, CreatesMissingAncestorsWithModeLessUmask) {
    ScratchDir tmp;
    const mode_t old_mask = ::umask(027);
    auto created = create_dirs(tmp / "a/b/c");
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error();
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
        struct stat info = {};
        ASSERT_EQ(::stat((tmp / dir).c_str(), &info), 0) << dir;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0750u) << dir;
    }
    // Existing directories are fine.
    EXPECT_TRUE(create_dirs(tmp / "a/b/c"));
    EXPECT_TRUE(create_dirs(tmp / "a/b"));
}

TEST(CreateDirs, ReportsWhatIsInTheWay) {
    ScratchDir tmp;
    tmp.write("file", "x");
    EXPECT_EQ(create_dirs(tmp / "file").error(), "File exists (os error 17)");
    EXPECT_EQ(create_dirs(tmp / "file/below").error(), "Not a directory (os error 20)");
    EXPECT_EQ(create_dirs(tmp / "file/below/deeper").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessaro
