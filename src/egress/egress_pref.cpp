#include "egress/egress_pref.h"

namespace tessaro {

namespace {
constexpr std::uint32_t kFirst = 20000;
constexpr std::uint32_t kLast = 65534;
}  // namespace

std::uint32_t egress_pref(std::int64_t rule_id) {
    // Preferences below 20000 stay free for filters that others put on the
    // same hook; even numbers keep a gap after each rule.  tc takes
    // preferences up to 65535 only, so the low 32 bits of the id are folded
    // into the 22768 even slots from 20000 to 65534.  Ids 0 to 22767 keep
    // the preference they always had; larger and negative ids share a slot
    // with a smaller one.  Filters that share a preference are all removed
    // by one deletion, and the install pass puts back those still wanted.
    constexpr std::uint32_t kSlots = (kLast - kFirst) / 2 + 1;  // 22768
    const auto n = static_cast<std::uint32_t>(rule_id);
    return kFirst + 2 * (n % kSlots);
}

bool is_egress_pref(std::uint32_t pref) { return pref >= kFirst && pref <= kLast && pref % 2 == 0; }

}  // namespace tessaro
