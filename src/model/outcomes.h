#pragma once
// The run's per-rule outcome record, keyed by rule id.  Rules that share an
// id share their entry: texts accumulate, the last flag written wins.  An id
// that nothing was written for reads as "inactive" and not ok.
//
// One flat entry per id, in the order the ids were first written, each with
// its texts already joined for the report; an open-addressing index finds
// the entry of an id.  Sized once for the rule count, the record takes one
// allocation per table instead of a few per rule.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/large_memory.h"

namespace tessaro {

struct OutcomeEntry {
    std::int64_t rule_id = 0;
    std::string message;              // the texts in order, joined with " | "
    std::uint32_t message_count = 0;  // how many texts `message` holds
    bool ok = false;                  // the flag written last
};

struct Outcomes {
    std::vector<OutcomeEntry, LargeAllocator<OutcomeEntry>> entries;  // in order of first mention
    std::vector<std::uint32_t, LargeAllocator<std::uint32_t>>
        index;  // entry number + 1 per slot, 0 = free
};

// An empty record with room for `rule_count` ids before it has to grow.
Outcomes outcomes_for(std::size_t rule_count);

void set_ok(Outcomes& outcomes, std::int64_t rule_id, bool ok);
void append_message(Outcomes& outcomes, std::int64_t rule_id, std::string_view text);

// What the report shows for a rule.  `message` stays valid until the record
// is next written.
struct RuleOutcome {
    std::string_view message;
    bool ok = false;
};
RuleOutcome rule_outcome(const Outcomes& outcomes, std::int64_t rule_id);

}  // namespace tessaro
