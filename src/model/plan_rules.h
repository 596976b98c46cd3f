#pragma once
// Screening and planning: which rules are applied, and on which interfaces.
#include <filesystem>
#include <vector>

#include "host/result.h"
#include "model/engine_state.h"
#include "model/outcomes.h"
#include "model/rule_list.h"

namespace tessaro {

// Enabled, and `family` is "ipv4" in any ASCII letter case (no trimming).
bool is_eligible(const RuleInput& rule);

// Records "disabled", "only ipv4 is supported" or "no usable interface
// found" (not ok) for rejected rules and returns the (id, interface) pairs of
// the others.  A failing interface listing is returned unchanged.
Result<DesiredSet> plan_rules(const RuleList& rules, Outcomes& outcomes,
                              const std::filesystem::path& net_dir);

}  // namespace tessaro
