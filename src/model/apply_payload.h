#pragma once
#include <cstdint>
#include <string_view>

#include "host/result.h"
#include "model/rule_list.h"

namespace tessaro {

// The parent service's rule set, as decoded from standard input.
struct ApplyPayload {
    std::uint8_t version = 0;
    RuleList rules;
};

// Decodes an apply payload from text that is already known to be valid
// UTF-8, then checks its version.  Messages: "invalid payload: <reader text>
// at line <L> column <C>" or "unsupported payload version".
Result<ApplyPayload> decode_apply_payload(std::string_view text);

// Reads `fd` to its end (a closed descriptor reads as empty input), checks
// UTF-8 and decodes.  Extra messages: "failed to read input: " + system
// error text, "failed to read input: stream did not contain valid UTF-8".
Result<ApplyPayload> read_apply_payload(int fd);

}  // namespace tessaro
