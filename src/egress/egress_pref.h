#pragma once
#include <cstdint>

namespace tessaro {

// The filter preference that ties an egress filter to its rule:
// 20000 + 2 * (low 32 bits of the id), saturating at 4294967295.
std::uint32_t egress_pref(std::int64_t rule_id);

}  // namespace tessaro
