#pragma once
#include <filesystem>
#include <vector>

#include "apply/write_ahead.h"
#include "host/host_paths.h"
#include "host/result.h"
#include "ingress/ingress_entry.h"
#include "model/outcomes.h"
#include "model/rule_list.h"

namespace tessaro {

// For every eligible rule and each of its interfaces: clsact, egress filter
// (the run's checksum action loaded before the first), ingress entry.
// Records "active" or the per-interface errors; returns the ingress plan, or
// the message of a failing interface listing or of a state save.  Every
// (rule, interface) pair goes through `ahead` before the pass touches it.
Result<IngressPlan> install_pass(const RuleList& rules, Outcomes& outcomes, const HostPaths& paths,
                                 WriteAhead& ahead);

}  // namespace tessaro
