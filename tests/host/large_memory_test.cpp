#include "host/large_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Small pages up to the first 2 MiB boundary past the first 4 MiB, whole
// huge pages after it, wherever the mapping starts.
TEST(LargeMemory, ReleasesWholeSmallPagesThenWholeHugePages) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const struct {
        std::size_t start;  // offset of the mapping from a 2 MiB boundary
        std::size_t used;
        std::size_t releasable;
    } cases[] = {
        {0, 0, 0},
        {0, page - 1, 0},
        {0, 3 * page + 1, 3 * page},
        {0, 4 * kMiB - 1, 4 * kMiB - page},
        {0, 4 * kMiB, 4 * kMiB},
        {0, 6 * kMiB - 1, 4 * kMiB},
        {0, 6 * kMiB + page, 6 * kMiB},
        // Starting 1 MiB past a boundary: the first huge page may start at
        // offset 5 MiB, the next at 7 MiB.
        {kMiB, 5 * kMiB - page, 5 * kMiB - page},
        {kMiB, 5 * kMiB + page, 5 * kMiB},
        {kMiB, 7 * kMiB - 1, 5 * kMiB},
        {kMiB, 7 * kMiB, 7 * kMiB},
    };
    for (const auto& c : cases) {
        const auto* mapping = reinterpret_cast<const char*>(std::uintptr_t{1} << 40) + c.start;
        EXPECT_EQ(releasable_prefix(mapping, c.used), c.releasable) << c.start << " " << c.used;
    }
}

TEST(LargeMemory, ReleasedRangesReadAsZerosAndTheRestStays) {
    const std::size_t size = 9 * kMiB + 5;
    auto* memory = static_cast<char*>(map_large(size));
    ASSERT_NE(memory, nullptr);
    std::memset(memory, 0x5a, size);
    const std::size_t released = releasable_prefix(memory, 7 * kMiB + 7);
    release_range(memory, 0, released);
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[released - 1], 0);
    EXPECT_EQ(memory[released], 0x5a);
    EXPECT_EQ(memory[size - 1], 0x5a);
    unmap_large(memory, size);
}

// The input grows by mremap, hinted after each step; the hint must leave it
// growable, its bytes in place.
TEST(LargeMemory, AHintedGrowingBufferGrowsOnWithItsBytes) {
    std::size_t size = 2 * kMiB;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::memset(memory, 0x5a, size);
    for (; size < 32 * kMiB; size *= 2) {
        hint_growing_buffer(memory, size);
        memory = ::mremap(memory, size, 2 * size, MREMAP_MAYMOVE);
        ASSERT_NE(memory, MAP_FAILED) << size;
        std::memset(static_cast<char*>(memory) + size, 0x5a, size);
    }
    const auto* bytes = static_cast<const unsigned char*>(memory);
    EXPECT_EQ(std::count(bytes, bytes + size, 0x5a), static_cast<std::ptrdiff_t>(size));
    ::munmap(memory, size);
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
