#include "egress/egress_pref.h"

#include <algorithm>
#include <limits>

namespace tessaro {

std::uint32_t egress_pref(std::int64_t rule_id) {
    // Preferences below 20000 stay free for filters that others put on the
    // same hook; even numbers keep a gap after each rule.  Ids whose
    // preference would pass the 32-bit range all land on the last one
    // rather than wrapping around onto another rule's filter.  Computed in
    // 64 bits, 20000 + 2n cannot overflow, so one clamp saturates both the
    // doubling and the addition.
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t n = static_cast<std::uint32_t>(rule_id);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(20000 + 2 * n, max));
}

}  // namespace tessaro
