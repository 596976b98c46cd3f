#pragma once
#include <cstdint>

namespace tessaro {

// The filter preference that ties an egress filter to its rule:
// 20000 + 2 * ((low 32 bits of the id) mod 22768), from 20000 to 65534.
// Ids 0 to 22767 map one to one; every other id shares its preference with
// one of them.
std::uint32_t egress_pref(std::int64_t rule_id);

}  // namespace tessaro
