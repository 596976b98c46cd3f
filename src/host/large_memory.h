#pragma once
// Memory for the engine's few large buffers (the input, the rule list, the
// outcome record), which grow with the rule set.  Everything past the first
// 4 MiB of such a buffer is marked for transparent huge pages: one page
// fault and one TLB entry then serve 2 MiB instead of 4 KiB, which matters
// on hosts where faults are dear.
//
// The first 4 MiB stay in small pages so that huge pages never make a run
// bigger: a buffer that is only just large takes no more memory than
// before, and while the input is still held, the rule list filling up
// beside it (about 0.6 bytes per byte of input) adds no half-used huge page
// to the peak before the input has given back more than that.
#include <cstddef>
#include <memory>
#include <new>

namespace tessaro {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
inline constexpr std::size_t kSmallPagePrefix = 2 * kHugePageSize;

// A private anonymous mapping of `bytes` with [4 MiB, bytes) marked for
// huge pages; nullptr when the system refuses it.  The marks are only a
// hint: where huge pages are off, nothing changes.
void* map_large(std::size_t bytes);
void unmap_large(void* memory, std::size_t bytes);

// Marks the whole of a mapping that is filled from its start and grows with
// mremap (the input) for huge pages, once it is larger than the small-page
// prefix: its first 4 MiB are written by then, in small pages.  The mapping
// is marked all alike because mremap cannot grow a range whose parts are
// marked differently.
void hint_growing_buffer(void* mapping, std::size_t size);

// How much of the start of a hinted mapping whose first `used` bytes are
// done with can be given back without splitting a huge page: whole small
// pages up to the first 2 MiB boundary past the small-page prefix, whole
// huge pages after it.
std::size_t releasable_prefix(const char* mapping, std::size_t used);

// Gives [mapping + from, mapping + to) back to the system (it reads as zeros
// afterwards); `from` and `to` are values of releasable_prefix.
void release_range(char* mapping, std::size_t from, std::size_t to);

// An allocator for containers that may grow large: a mapping of their own
// from 2 MiB on, the heap below.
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
