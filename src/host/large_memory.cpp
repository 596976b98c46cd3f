#include "host/large_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tessaro {

namespace {

std::uintptr_t round_down(std::uintptr_t value, std::uintptr_t unit) { return value & ~(unit - 1); }
std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t unit) {
    return round_down(value + unit - 1, unit);
}

void hint_huge_pages(void* mapping, std::size_t size) {
    if (size <= kSmallPagePrefix) return;
    (void)::madvise(static_cast<char*>(mapping) + kSmallPagePrefix, size - kSmallPagePrefix,
                    MADV_HUGEPAGE);
}

}  // namespace

void* map_large(std::size_t bytes) {
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    hint_huge_pages(memory, bytes);
    return memory;
}

void unmap_large(void* memory, std::size_t bytes) {
    if (memory != nullptr) ::munmap(memory, bytes);
}

void hint_growing_buffer(void* mapping, std::size_t size) {
    if (size > kSmallPagePrefix) (void)::madvise(mapping, size, MADV_HUGEPAGE);
}

std::size_t releasable_prefix(const char* mapping, std::size_t used) {
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
    const auto end = begin + used;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Huge pages lie on 2 MiB boundaries past the first 4 MiB only.
    const std::uintptr_t first_huge = round_up(begin + kSmallPagePrefix, kHugePageSize);
    if (end <= first_huge) return round_down(end, page) - begin;
    return round_down(end, kHugePageSize) - begin;
}

void release_range(char* mapping, std::size_t from, std::size_t to) {
    if (to > from) ::madvise(mapping + from, to - from, MADV_DONTNEED);
}

}  // namespace tessaro
