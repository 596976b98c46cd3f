#include "status/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scratch_dir.h"

namespace tessaro {
namespace {

using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::tree_listing;
namespace fs = std::filesystem;

// Sets the creation mask for one test.
struct Umask {
    mode_t saved;
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
};

mode_t mode_of(const fs::path& path) {
    struct stat info = {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

TEST(MetricsFile, ReplacesTheFileInOneStepWithMode0644WhateverTheMask) {
    const Umask mask(077);
    const ScratchDir dir;
    const fs::path path = dir / "tessaro.prom";
    ASSERT_TRUE(write_metrics_file(path, "tessaro_status_up 1\n"));
    EXPECT_EQ(read_bytes(path), "tessaro_status_up 1\n");
    EXPECT_EQ(mode_of(path), S_IFREG | 0644);

    ASSERT_TRUE(write_metrics_file(path, "tessaro_status_up 0\n"));
    EXPECT_EQ(read_bytes(path), "tessaro_status_up 0\n");
    EXPECT_EQ(mode_of(path), S_IFREG | 0644);
    // No temporary file stays behind.
    EXPECT_EQ(tree_listing(dir.path()), std::vector<std::string>{"tessaro.prom"});
}

TEST(MetricsFile, ALinkAtThePathIsReplacedNotFollowed) {
    const ScratchDir dir;
    const fs::path target = dir.write("elsewhere", "kept\n");
    fs::create_symlink(target, dir / "tessaro.prom");
    ASSERT_TRUE(write_metrics_file(dir / "tessaro.prom", "tessaro_status_up 1\n"));
    EXPECT_EQ(mode_of(dir / "tessaro.prom"), S_IFREG | 0644);
    EXPECT_EQ(read_bytes(target), "kept\n");
}

TEST(MetricsFile, APathThatCannotBeWrittenIsAMessageAndLeavesNothing) {
    const ScratchDir dir;
    fs::create_directories(dir / "a-directory" / "inside");
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {dir / "missing" / "tessaro.prom", "No such file or directory (os error 2)"},
        {dir / "a-directory", "Is a directory (os error 21)"},
        {dir.path().native() + "/", "Is a directory (os error 21)"},
        {dir / "a-directory" / "..", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const Status written = write_metrics_file(c.path, "tessaro_status_up 1\n");
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error(), c.message) << c.path;
    }
    EXPECT_EQ(tree_listing(dir.path()), (std::vector<std::string>{"a-directory", "a-directory/inside"}));
}

}  // namespace
}  // namespace tessaro
