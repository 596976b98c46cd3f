#pragma once
#include <string_view>

#include "host/result.h"
#include "model/rule_input.h"

namespace tessaro {

// Decodes an apply payload from text that is already known to be valid
// UTF-8, then checks its version.  Messages: "invalid payload: <reader text>
// at line <L> column <C>" or "unsupported payload version".
Result<ApplyPayload> decode_apply_payload(std::string_view text);

// Reads `fd` to its end (a closed descriptor reads as empty input), checks
// UTF-8 and decodes.  Extra messages: "failed to read input: " + system
// error text, "failed to read input: stream did not contain valid UTF-8".
Result<ApplyPayload> read_apply_payload(int fd);

}  // namespace tessaro
