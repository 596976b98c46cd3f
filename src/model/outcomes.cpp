#include "model/outcomes.h"

namespace tessaro {

void set_ok(Outcomes& outcomes, std::int64_t rule_id, bool ok) {
    outcomes.ok_by_rule[rule_id] = ok;
}

void append_message(Outcomes& outcomes, std::int64_t rule_id, std::string text) {
    outcomes.messages_by_rule[rule_id].push_back(std::move(text));
}

}  // namespace tessaro
