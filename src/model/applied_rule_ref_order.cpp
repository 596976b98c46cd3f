// TEMPORARY: the ordering of AppliedRuleRef until the state-file codec
// brings its own; drop this file when merging that.
#include "model/engine_state.h"

namespace tessaro {

std::strong_ordering AppliedRuleRef::operator<=>(const AppliedRuleRef& other) const {
    if (const auto by_id = rule_id <=> other.rule_id; by_id != 0) return by_id;
    return interface <=> other.interface;
}

}  // namespace tessaro
