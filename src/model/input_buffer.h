#pragma once
// A byte buffer in its own memory mapping, for reading a whole input of any
// size: growing it moves pages instead of copying them, so the input is
// never held twice, and the pages that decoding is done with can be given
// back while it goes on.
#include <cstddef>
#include <string_view>

namespace tessaro {

class InputBuffer {
public:
    InputBuffer() = default;
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer();

    // Appends everything `fd` yields up to its end, repeating reads that a
    // signal interrupted and waiting on a non-blocking descriptor that has
    // nothing yet.  A closed descriptor (EBADF) reads as the end.
    // Returns 0, or the error number of the failed read or allocation.
    int read_to_end(int fd);

    std::string_view view() const { return {data_, size_}; }

    // Gives the pages of view() before the end of `region` (a part of
    // view()) back to the system, as far as they are whole (see
    // releasable_prefix); their bytes must not be read again.  Consumed
    // regions are dropped one after another, so a page that straddles two
    // of them goes with the second.
    void drop(std::string_view region);

private:
    bool reserve_more(std::size_t extra);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t dropped_ = 0;  // bytes at the start given back so far
};

}  // namespace tessaro
