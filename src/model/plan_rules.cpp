#include "model/plan_rules.h"

#include "host/interfaces.h"
#include "host/text.h"

namespace tessaro {

namespace {

void reject(Outcomes& outcomes, std::int64_t rule_id, const char* reason) {
    set_ok(outcomes, rule_id, false);
    append_message(outcomes, rule_id, reason);
}

}  // namespace

bool is_eligible(const RuleInput& rule) {
    return rule.enabled && ascii_lower(rule.family) == "ipv4";
}

Result<DesiredSet> plan_rules(const RuleList& rules, Outcomes& outcomes,
                              const std::filesystem::path& net_dir) {
    DesiredSet desired;
    for (const RuleInput rule : rules) {
        if (!rule.enabled) {
            reject(outcomes, rule.id, "disabled");
            continue;
        }
        if (!is_eligible(rule)) {
            reject(outcomes, rule.id, "only ipv4 is supported");
            continue;
        }
        auto interfaces = list_interfaces(rule.interface, net_dir);
        if (!interfaces) return fail(interfaces.error());
        if (interfaces->empty()) {
            reject(outcomes, rule.id, "no usable interface found");
            continue;
        }
        for (auto& name : *interfaces) desired.insert(AppliedRuleRef{rule.id, std::move(name)});
    }
    return desired;
}

}  // namespace tessaro
