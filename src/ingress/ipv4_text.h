#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

using Ipv4 = std::array<std::uint8_t, 4>;

// Strict dotted-quad: at most 15 characters, four fields of 1-3 digits,
// each 0-255, no leading zero in a multi-digit field, nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// The dotted quad parse_ipv4 reads back: "198.51.100.7".
std::string ipv4_text(const Ipv4& address);

}  // namespace tessaro
