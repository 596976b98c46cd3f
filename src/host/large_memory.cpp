#include "host/large_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tessaro {

namespace {

std::size_t round_up(std::size_t bytes) { return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1); }

// Only a hint: where huge pages are off, the mapping works all the same.
void hint_huge_pages(void* mapping, std::size_t size) {
    if (size <= kSmallPagePrefix) return;
    (void)::madvise(static_cast<char*>(mapping) + kSmallPagePrefix, size - kSmallPagePrefix, MADV_HUGEPAGE);
}

}  // namespace

void* map_large(std::size_t bytes) {
    const std::size_t size = round_up(bytes);
    // Map one huge page more than needed and cut the ends off, so that the
    // mapping starts on a 2 MiB boundary.
    void* raw = ::mmap(nullptr, size + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (begin + kHugePageSize - 1) & ~std::uintptr_t{kHugePageSize - 1};
    if (aligned > begin) ::munmap(raw, aligned - begin);
    const std::size_t tail = kHugePageSize - (aligned - begin);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    hint_huge_pages(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<void*>(aligned);
}

void unmap_large(void* memory, std::size_t bytes) {
    if (memory != nullptr) ::munmap(memory, round_up(bytes));
}

void* move_to_large(void* memory, std::size_t mapped, std::size_t bytes) {
    void* target = map_large(bytes);
    if (target == nullptr) return nullptr;
    if (::mremap(memory, mapped, mapped, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
        const int error = errno;
        unmap_large(target, bytes);
        errno = error;
        return nullptr;
    }
    // The moved part brought the old mapping's settings along.
    hint_huge_pages(target, round_up(bytes));
    return target;
}

std::size_t releasable_prefix(std::size_t used) {
    if (used >= kSmallPagePrefix) return used & ~(kHugePageSize - 1);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return used & ~(page - 1);
}

void release_range(char* mapping, std::size_t from, std::size_t to) {
    if (to > from) ::madvise(mapping + from, to - from, MADV_DONTNEED);
}

}  // namespace tessaro
