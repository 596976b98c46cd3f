#include "model/input_buffer.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/fd_ready.h"
#include "host/large_memory.h"

namespace tessaro {

namespace {
constexpr std::size_t kReadSize = std::size_t{1} << 16;
}  // namespace

InputBuffer::~InputBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool InputBuffer::reserve_more(std::size_t extra) {
    if (capacity_ - size_ >= extra) return true;
    const std::size_t wanted = std::max(capacity_ * 2, size_ + std::max(extra, kReadSize));
    void* mem = data_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (mem == MAP_FAILED) return false;
    data_ = static_cast<char*>(mem);
    capacity_ = wanted;
    // Large input goes to huge pages (see large_memory.h).
    hint_growing_buffer(data_, capacity_);
    return true;
}

int InputBuffer::read_to_end(int fd) {
    for (;;) {
        if (!reserve_more(kReadSize)) return errno;
        const ssize_t n = ::read(fd, data_ + size_, capacity_ - size_);
        if (n > 0) {
            size_ += static_cast<std::size_t>(n);
        } else if (n == 0 || errno == EBADF) {
            return 0;
        } else if (would_block(errno)) {
            if (const int error = wait_until_ready(fd, POLLIN); error != 0) return error;
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

void InputBuffer::drop(std::string_view region) {
    if (region.empty()) return;
    const auto end = static_cast<std::size_t>(region.data() + region.size() - data_);
    const std::size_t releasable = releasable_prefix(data_, end);
    if (releasable <= dropped_) return;
    release_range(data_, dropped_, releasable);
    dropped_ = releasable;
}

}  // namespace tessaro
