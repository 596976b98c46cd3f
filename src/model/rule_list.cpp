#include "model/rule_list.h"

namespace tessaro {

RuleList::RuleList(std::initializer_list<RuleInput> rules) {
    for (const RuleInput& rule : rules) push_back(rule);
}

void RuleList::reserve(std::size_t rules, std::size_t text_bytes) {
    rules_.reserve(rules);
    texts_.reserve(text_bytes);
}

void RuleList::push_back(const RuleInput& rule) {
    const std::string_view texts[kRuleTexts] = {
        rule.label,          rule.family,    rule.protocol,    rule.interface,
        rule.destination_ip, rule.source_ip, rule.translate_ip};
    for (std::size_t k = 0; k < kRuleTexts; ++k) put_text(static_cast<RuleText>(k), texts[k]);
    close_rule(rule.id, rule.match_port, rule.enabled);
}

void RuleList::put_text(RuleText field, std::string_view text) {
    const auto k = static_cast<std::uint8_t>(field);
    if (k != next_field_) out_of_order_ = true;
    next_field_ = static_cast<std::uint8_t>(k + 1);
    pending_[k] = {texts_.size(), text.size()};
    texts_.insert(texts_.end(), text.begin(), text.end());
}

void RuleList::close_rule(std::int64_t id, std::uint16_t match_port, bool enabled) {
    const std::uint64_t start = rule_start(rules_.size());
    Stored& stored = rules_.emplace_back(Stored{id, {}, match_port, enabled});
    if (out_of_order_) {
        // Keys came in another order: put this rule's texts in declaration
        // order, so that each text ends where the next begins.
        const std::string arrived(texts_.begin() + static_cast<std::ptrdiff_t>(start),
                                  texts_.end());
        texts_.resize(start);
        for (const Pending& text : pending_) {
            const char* from = arrived.data() + (text.at - start);
            texts_.insert(texts_.end(), from, from + text.size);
        }
    }
    std::uint64_t end = start;
    for (std::size_t k = 0; k < kRuleTexts; ++k) stored.text_end[k] = end += pending_[k].size;
    pending_ = {};
    next_field_ = 0;
    out_of_order_ = false;
}

bool RuleList::operator==(const RuleList& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i) {
        if ((*this)[i] != other[i]) return false;
    }
    return true;
}

RuleInput RuleList::operator[](std::size_t i) const {
    const Stored& stored = rules_[i];
    const char* const base = texts_.data();
    std::uint64_t at = rule_start(i);
    const auto text = [&](std::size_t k) {
        const std::string_view view(base + at, stored.text_end[k] - at);
        at = stored.text_end[k];
        return view;
    };
    RuleInput rule;
    rule.id = stored.id;
    rule.label = text(0);
    rule.family = text(1);
    rule.protocol = text(2);
    rule.match_port = stored.match_port;
    rule.interface = text(3);
    rule.destination_ip = text(4);
    rule.source_ip = text(5);
    rule.translate_ip = text(6);
    rule.enabled = stored.enabled;
    return rule;
}

}  // namespace tessaro
