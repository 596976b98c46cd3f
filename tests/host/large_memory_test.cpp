#include "host/large_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kHugePageSize == 0; }

TEST(LargeMemory, ReleasesWholeSmallPagesInThePrefixAndWholeHugePagesAfterIt) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const struct {
        std::size_t used;
        std::size_t releasable;
    } cases[] = {
        {0, 0},
        {page - 1, 0},
        {page, page},
        {3 * page + 1, 3 * page},
        {4 * kMiB - 1, 4 * kMiB - page},
        {4 * kMiB, 4 * kMiB},
        {6 * kMiB - 1, 4 * kMiB},
        {6 * kMiB + page, 6 * kMiB},
    };
    for (const auto& c : cases) EXPECT_EQ(releasable_prefix(c.used), c.releasable) << c.used;
}

TEST(LargeMemory, MappingsAreAlignedAndWholeAndReleasedRangesReadAsZeros) {
    const std::size_t size = 9 * kMiB + 5;
    auto* memory = static_cast<char*>(map_large(size));
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(aligned(memory));
    std::memset(memory, 0x5a, size);

    release_range(memory, 0, releasable_prefix(5 * kMiB + 7));  // small pages, then one huge page
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[4 * kMiB - 1], 0);
    EXPECT_EQ(memory[4 * kMiB], 0x5a);
    EXPECT_EQ(memory[size - 1], 0x5a);
    unmap_large(memory, size);
}

// Growing the input moves what was read into a large mapping, unchanged.
TEST(LargeMemory, MovingAnOrdinaryMappingKeepsItsBytes) {
    const std::size_t small = kMiB;
    void* from = ::mmap(nullptr, small, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(from, MAP_FAILED);
    for (std::size_t i = 0; i < small; ++i) static_cast<unsigned char*>(from)[i] = static_cast<unsigned char>(i % 251);

    auto* moved = static_cast<unsigned char*>(move_to_large(from, small, 6 * kMiB));
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(aligned(moved));
    bool same = true;
    for (std::size_t i = 0; i < small; ++i) same = same && moved[i] == i % 251;
    EXPECT_TRUE(same);
    moved[6 * kMiB - 1] = 1;  // the rest is there to be written
    unmap_large(moved, 6 * kMiB);
}

TEST(LargeMemory, ContainersGrowAcrossTheHeapAndMappingBoundary) {
    std::vector<std::uint32_t, LargeAllocator<std::uint32_t>> values;
    for (std::uint32_t i = 0; i < 3'000'000; ++i) values.push_back(i * 7);  // 12 MB at the end
    bool same = true;
    for (std::uint32_t i = 0; i < values.size(); ++i) same = same && values[i] == i * 7;
    EXPECT_TRUE(same);
}

}  // namespace
}  // namespace tessaro
