#pragma once
// The outcome record as the report reads it, one row per id in the order
// the ids were first written, for comparing whole records in tests.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "model/outcomes.h"

namespace tessaro::testing_support {

struct Recorded {
    std::int64_t id = 0;
    std::string message;
    bool ok = false;
    bool operator==(const Recorded&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Recorded& row) {
    return out << "{" << row.id << ", \"" << row.message << "\", " << (row.ok ? "true" : "false") << "}";
}

inline std::vector<Recorded> recorded(const Outcomes& outcomes) {
    std::vector<Recorded> rows;
    for (const OutcomeEntry& entry : outcomes.entries) {
        const RuleOutcome outcome = rule_outcome(outcomes, entry.rule_id);
        rows.push_back({entry.rule_id, std::string(outcome.message), outcome.ok});
    }
    return rows;
}

}  // namespace tessaro::testing_support
