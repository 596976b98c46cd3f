#pragma once
// Packet bytes for the BPF program tests: big-endian field access and
// one's-complement arithmetic written from scratch, so that the expected
// checksums never come from the code under test.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaro::bpf_test {

using Bytes = std::vector<std::uint8_t>;
using Ip4 = std::array<std::uint8_t, 4>;

constexpr std::uint8_t kIcmp = 1, kTcp = 6, kUdp = 17, kGre = 47;

// The sum of the big-endian 16-bit words of `n` bytes (an odd last byte
// padded with zero), added to `acc`, unfolded.
inline std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
    if (n % 2) acc += p[n - 1] << 8;
    return acc;
}

inline std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<std::uint16_t>(acc);
}

// The pseudo-header of TCP and UDP, unfolded.
inline std::uint32_t pseudo_sum(const Ip4& src, const Ip4& dst, std::uint8_t proto, std::size_t len) {
    std::uint32_t acc = sum16(src.data(), 4);
    acc = sum16(dst.data(), 4, acc);
    return acc + proto + static_cast<std::uint32_t>(len);
}

inline void put16(Bytes& b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 8);
    b[off + 1] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t get16(const Bytes& b, std::size_t off) {
    return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}

inline void append16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Copies with the first `n` bytes only, or with one byte changed.
inline Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

inline Bytes set_byte(Bytes b, std::size_t off, std::uint8_t v) {
    b[off] = v;
    return b;
}

}  // namespace tessaro::bpf_test
