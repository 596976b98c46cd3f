#include "apply/sweep.h"

#include <set>
#include <string>

#include "egress/egress_filter.h"
#include "ingress/xdp_program.h"

namespace tessaro {

DesiredSet sweep_set(const std::vector<AppliedRuleRef>& previous, const DesiredSet& desired) {
    DesiredSet pairs(previous.begin(), previous.end());
    pairs.insert(desired.begin(), desired.end());
    return pairs;
}

void sweep_entries(const std::vector<AppliedRuleRef>& previous, const DesiredSet& desired) {
    // Old and new pairs alike: what is still wanted is installed again
    // right after, what is not stays removed.
    std::set<std::string> sweep_interfaces;
    for (const AppliedRuleRef& entry : sweep_set(previous, desired)) {
        delete_egress_filter(entry.interface, entry.rule_id);
        sweep_interfaces.insert(entry.interface);
    }
    for (const std::string& iface : sweep_interfaces) detach_xdp(iface);
}

}  // namespace tessaro
