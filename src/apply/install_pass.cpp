#include "apply/install_pass.h"

#include <string>

#include "egress/egress_filter.h"
#include "host/interfaces.h"
#include "model/plan_rules.h"

namespace tessaro {

Result<IngressPlan> install_pass(const RuleList& rules, Outcomes& outcomes, const HostPaths& paths,
                                 WriteAhead& ahead) {
    IngressPlan plan;
    EgressAction action;
    for (const RuleInput rule : rules) {
        if (!is_eligible(rule)) continue;
        // Interfaces are resolved afresh: the host may have changed since
        // planning, and what is installed follows the host as it is now.
        auto interfaces = list_interfaces(rule.interface, paths.net_dir);
        if (!interfaces) return fail(interfaces.error());
        // Planning has already reported the rule as having no interface.
        if (interfaces->empty()) continue;

        std::vector<std::string> errors;
        for (const std::string& name : *interfaces) {
            // An interface that appeared after planning is written into
            // the state file before anything is installed on it.
            if (auto recorded = record_touched_pair(ahead, {rule.id, name}); !recorded) {
                return fail(recorded.error());
            }
            if (auto clsact = ensure_clsact(name); !clsact) {
                errors.push_back(name + ": " + clsact.error());
                continue;
            }
            // A failed egress filter does not keep the ingress side from
            // being set up on the same interface.
            if (auto filter = install_egress_filter(rule, name, paths, action); !filter) {
                errors.push_back(name + " egress: " + filter.error());
            }
            auto entry = build_ingress_entry(rule, name, paths.net_dir);
            if (!entry) {
                errors.push_back(name + " ingress-xdp: " + entry.error());
                continue;
            }
            plan.entries.push_back(*entry);
            plan.interfaces.insert(name);
        }

        if (errors.empty()) {
            set_ok(outcomes, rule.id, true);
            append_message(outcomes, rule.id, "active");
        } else {
            set_ok(outcomes, rule.id, false);
            for (std::string& error : errors) append_message(outcomes, rule.id, std::move(error));
        }
    }
    return plan;
}

}  // namespace tessaro
