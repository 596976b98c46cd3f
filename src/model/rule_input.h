#pragma once
// The parent service's rule set, as decoded from standard input.
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

// Field order matters: it is the order of the positional (array) form.
struct RuleInput {
    std::int64_t id = 0;
    std::string label;
    std::string family;
    std::string protocol;
    std::uint16_t match_port = 0;
    std::string interface;
    std::string destination_ip;
    std::string source_ip;
    std::string translate_ip;
    bool enabled = false;

    bool operator==(const RuleInput&) const = default;
};

struct ApplyPayload {
    std::uint8_t version = 0;
    std::vector<RuleInput> rules;
};

}  // namespace tessaro
