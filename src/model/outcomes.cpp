#include "model/outcomes.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace tessaro {

namespace {

constexpr std::uint32_t kFree = 0;

// Fibonacci hashing: the multiply spreads neighbouring ids (the usual
// payload) over the whole table, the top bits pick the slot.
std::size_t home_slot(std::int64_t rule_id, std::size_t slots) {
    const std::uint64_t mixed = static_cast<std::uint64_t>(rule_id) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> (64 - std::countr_zero(slots)));
}

// Slots for `ids` ids at a load of at most one half (a power of two).
std::size_t slots_for(std::size_t ids) { return std::bit_ceil(std::max<std::size_t>(ids * 2, 16)); }

void rebuild_index(Outcomes& outcomes, std::size_t slots) {
    outcomes.index.assign(slots, kFree);
    const std::size_t mask = slots - 1;
    for (std::size_t e = 0; e < outcomes.entries.size(); ++e) {
        std::size_t slot = home_slot(outcomes.entries[e].rule_id, slots);
        while (outcomes.index[slot] != kFree) slot = (slot + 1) & mask;
        outcomes.index[slot] = static_cast<std::uint32_t>(e + 1);
    }
}

// The slot holding `rule_id`, or the free slot where it belongs.
std::size_t find_slot(const Outcomes& outcomes, std::int64_t rule_id) {
    const std::size_t mask = outcomes.index.size() - 1;
    std::size_t slot = home_slot(rule_id, outcomes.index.size());
    for (;;) {
        const std::uint32_t held = outcomes.index[slot];
        if (held == kFree || outcomes.entries[held - 1].rule_id == rule_id) return slot;
        slot = (slot + 1) & mask;
    }
}

OutcomeEntry& entry_for(Outcomes& outcomes, std::int64_t rule_id) {
    if (outcomes.index.empty()) rebuild_index(outcomes, slots_for(0));
    std::size_t slot = find_slot(outcomes, rule_id);
    if (const std::uint32_t held = outcomes.index[slot]; held != kFree)
        return outcomes.entries[held - 1];

    if (outcomes.entries.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::length_error("too many rule ids");
    }
    if ((outcomes.entries.size() + 1) * 2 > outcomes.index.size()) {
        rebuild_index(outcomes, outcomes.index.size() * 2);
        slot = find_slot(outcomes, rule_id);
    }
    outcomes.entries.emplace_back().rule_id = rule_id;
    outcomes.index[slot] = static_cast<std::uint32_t>(outcomes.entries.size());
    return outcomes.entries.back();
}

}  // namespace

Outcomes outcomes_for(std::size_t rule_count) {
    Outcomes outcomes;
    outcomes.entries.reserve(rule_count);
    rebuild_index(outcomes, slots_for(rule_count));
    return outcomes;
}

void set_ok(Outcomes& outcomes, std::int64_t rule_id, bool ok) {
    entry_for(outcomes, rule_id).ok = ok;
}

void append_message(Outcomes& outcomes, std::int64_t rule_id, std::string_view text) {
    OutcomeEntry& entry = entry_for(outcomes, rule_id);
    if (entry.message_count++ > 0) entry.message += " | ";
    entry.message += text;
}

RuleOutcome rule_outcome(const Outcomes& outcomes, std::int64_t rule_id) {
    if (!outcomes.index.empty()) {
        if (const std::uint32_t held = outcomes.index[find_slot(outcomes, rule_id)];
            held != kFree) {
            const OutcomeEntry& entry = outcomes.entries[held - 1];
            if (entry.message_count > 0) return {entry.message, entry.ok};
            return {"inactive", entry.ok};
        }
    }
    return {"inactive", false};
}

}  // namespace tessaro
