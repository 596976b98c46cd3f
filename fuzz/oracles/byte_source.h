#pragma once
// The fuzz input read as a stream of choices: the harness's own small
// replacement for libFuzzer's FuzzedDataProvider, so that the oracles also
// build with GCC in the unit tests.  Past the end of the input every choice
// is the smallest one (0, false, the first, empty), so that every input
// describes exactly one case.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

class ByteSource {
public:
    explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool empty() const { return at_ == bytes_.size(); }

    std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

    bool flag() { return (byte() & 1) != 0; }

    // A number of `width` bytes, most significant first.
    std::uint64_t bits(int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) value = value << 8 | byte();
        return value;
    }

    std::uint16_t u16() { return static_cast<std::uint16_t>(bits(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(bits(4)); }
    std::uint64_t u64() { return bits(8); }

    // 0 .. count-1; 0 when count is 0.
    std::size_t below(std::size_t count) { return count == 0 ? 0 : byte() % count; }

    // Up to `max` bytes: a length byte, then the bytes.
    std::string text(std::size_t max) {
        const std::size_t length = below(max + 1);
        std::string out;
        for (std::size_t i = 0; i < length && !empty(); ++i) out += static_cast<char>(byte());
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace fuzz
