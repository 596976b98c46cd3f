#include "egress/egress_pref.h"

#include <limits>

namespace tessaro {

std::uint32_t egress_pref(std::int64_t rule_id) {
    // Preferences below 20000 stay free for filters that others put on the
    // same hook; even numbers keep a gap after each rule.  Ids past the
    // 32-bit range all land on the last preference rather than wrapping
    // around onto another rule's filter.
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t n = static_cast<std::uint32_t>(rule_id);
    const std::uint64_t doubled = 2 * n;
    if (doubled > max) return static_cast<std::uint32_t>(max);
    const std::uint64_t pref = 20000 + doubled;
    return static_cast<std::uint32_t>(pref > max ? max : pref);
}

}  // namespace tessaro
