#include "ingress/pin_dir.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "host/bpffs.h"
#include "support/scratch_dir.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::tree_listing;

TEST(CreateMapsDir, LeavesExactlyAnEmptyPrivateMapsDirectory) {
    ScratchDir tmp;
    const fs::path pin = tmp / "bpf/tessaro";
    fs::create_directory(tmp / "bpf");
    ASSERT_TRUE(create_maps_dir(pin));
    EXPECT_EQ(tree_listing(tmp / "bpf"), (std::vector<std::string>{"tessaro", "tessaro/maps"}));
    struct stat info {};
    ASSERT_EQ(::stat((pin / "maps").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Only ever into a directory cleaned just before.
    EXPECT_EQ(create_maps_dir(pin).error(), "failed to create XDP pin dir: File exists (os error 17)");
}

TEST(CleanThenCreate, OldPinsGoAndAnEmptyMapsDirectoryIsLeft) {
    ScratchDir tmp;
    const fs::path pin = tmp / "tessaro";
    tmp.write("tessaro/xdp_ingress_prog", "prog");
    tmp.write("tessaro/maps/ingress_rules", "map");
    ASSERT_TRUE(clean_pin_dir(pin));
    ASSERT_TRUE(create_maps_dir(pin));
    EXPECT_EQ(tree_listing(pin), std::vector<std::string>{"maps"});
}

}  // namespace
}  // namespace tessaro
