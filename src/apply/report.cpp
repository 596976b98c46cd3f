#include "apply/report.h"

#include "model/json_writer.h"

namespace tessaro {

namespace {

std::string joined_messages(const Outcomes& outcomes, std::int64_t id) {
    auto found = outcomes.messages_by_rule.find(id);
    if (found == outcomes.messages_by_rule.end()) return "inactive";
    std::string text;
    for (const auto& message : found->second) {
        if (&message != &found->second.front()) text += " | ";
        text += message;
    }
    return text;
}

bool rule_ok(const Outcomes& outcomes, std::int64_t id) {
    auto found = outcomes.ok_by_rule.find(id);
    return found != outcomes.ok_by_rule.end() && found->second;
}

}  // namespace

std::string encode_report(const std::vector<RuleInput>& rules, const Outcomes& outcomes) {
    std::string out = "[";
    for (const auto& rule : rules) {
        if (out.size() > 1) out += ',';
        out += "{\"id\":" + std::to_string(rule.id) + ",\"message\":";
        append_json_string(out, joined_messages(outcomes, rule.id));
        out += rule_ok(outcomes, rule.id) ? ",\"ok\":true}" : ",\"ok\":false}";
    }
    out += "]\n";
    return out;
}

}  // namespace tessaro
