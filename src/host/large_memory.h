#pragma once
// Memory for the engine's few large buffers (the input, the rule list, the
// outcome record), which grow with the rule set.  A buffer of 2 MiB or more
// gets a private mapping of its own, aligned to 2 MiB, and everything past
// its first 4 MiB is marked for transparent huge pages: one page fault and
// one TLB entry then serve 2 MiB instead of 4 KiB, which matters on hosts
// where faults are dear.  Smaller buffers come from the ordinary heap.
//
// The first 4 MiB stay in small pages so that huge pages never make a run
// bigger: a buffer that is only just large takes no more memory than on
// the heap, and while the input is still held, the rule list filling up
// beside it (about 0.6 bytes per byte of input) adds no half-used huge page
// to the peak before the input has given back more than that.
#include <cstddef>
#include <memory>
#include <new>

namespace tessaro {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
inline constexpr std::size_t kSmallPagePrefix = 2 * kHugePageSize;

// A mapping of at least `bytes` (rounded up to 2 MiB), aligned to 2 MiB,
// with the huge-page hint past its small-page prefix; nullptr when the
// system refuses it.
void* map_large(std::size_t bytes);
void unmap_large(void* memory, std::size_t bytes);

// Moves the whole mapping [memory, memory + mapped) (any mapping, not
// necessarily from map_large) into a fresh map_large(bytes) without copying
// its pages, and returns the new address; nullptr (the old mapping intact)
// when the system refuses.
void* move_to_large(void* memory, std::size_t mapped, std::size_t bytes);

// How much of the start of a buffer whose first `used` bytes are done with
// can be given back without splitting a huge page: whole small pages inside
// the small-page prefix, whole huge pages after it.  For any page-aligned
// mapping shorter than the prefix, and for mappings from map_large.
std::size_t releasable_prefix(std::size_t used);

// Gives [mapping + from, mapping + to) back to the system (it reads as zeros
// afterwards); `from` and `to` are values of releasable_prefix.
void release_range(char* mapping, std::size_t from, std::size_t to);

// An allocator for containers that may grow large: map_large from 2 MiB on,
// the heap below.
template <class T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePageSize) return std::allocator<T>().allocate(n);
        void* memory = map_large(bytes);
        if (memory == nullptr) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePageSize) return std::allocator<T>().deallocate(p, n);
        unmap_large(p, bytes);
    }

    template <class U>
    bool operator==(const LargeAllocator<U>&) const {
        return true;
    }
};

}  // namespace tessaro
