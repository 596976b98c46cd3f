#pragma once
// The run's per-rule outcome record, keyed by rule id.  Rules that share an
// id share their entries: texts accumulate, the last flag written wins.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tessaro {

struct Outcomes {
    std::map<std::int64_t, bool> ok_by_rule;                             // OkByRule
    std::map<std::int64_t, std::vector<std::string>> messages_by_rule;   // MessagesByRule
};

void set_ok(Outcomes& outcomes, std::int64_t rule_id, bool ok);
void append_message(Outcomes& outcomes, std::int64_t rule_id, std::string text);

}  // namespace tessaro
