#pragma once
// One rule of the parent service's rule set, as the engine reads it.  Its
// texts are views: into the payload's rule list (see rule_list.h), or into
// whatever else the maker of the rule keeps alive for as long as it is used.
#include <cstdint>
#include <string_view>

namespace tessaro {

// Field order matters: it is the order of the positional (array) form.
struct RuleInput {
    std::int64_t id = 0;
    std::string_view label;
    std::string_view family;
    std::string_view protocol;
    std::uint16_t match_port = 0;
    std::string_view interface;
    std::string_view destination_ip;
    std::string_view source_ip;
    std::string_view translate_ip;
    bool enabled = false;

    bool operator==(const RuleInput&) const = default;
};

}  // namespace tessaro
