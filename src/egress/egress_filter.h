#pragma once
// Egress source rewriting with tc: a clsact qdisc per interface and one
// flower filter per rule on its egress hook, addressed by preference.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "egress/egress_action.h"
#include "host/host_paths.h"
#include "host/result.h"
#include "host/tool_runner.h"
#include "model/rule_input.h"

namespace tessaro {

// `tc qdisc replace dev <iface> clsact`, status-only.  Messages:
// "failed to run tc qdisc: <system error>", "tc qdisc replace failed".
Status ensure_clsact(std::string_view iface);

// The words after `tc` that add the rule's filter on `iface`, running the
// checksum action pinned at `action_pin`, or "unsupported protocol '<p>'".
Result<Args> egress_filter_args(const RuleInput& rule, std::string_view iface,
                                const std::filesystem::path& action_pin);

// Makes sure of the run's checksum action (ensure_egress_action), then runs
// `tc` with egress_filter_args, captured.  Messages: the protocol message,
// the action's "checksum action: ..." message, "failed to execute tc:
// <system error>", or tc's trimmed standard error (possibly empty).
Status install_egress_filter(const RuleInput& rule, std::string_view iface, const HostPaths& paths,
                             EgressAction& action);

// ensure_clsact, then `tc filter del dev <iface> egress protocol ip pref <p>
// flower`; every outcome ignored.
void delete_egress_filter(std::string_view iface, std::int64_t rule_id);

}  // namespace tessaro
