#pragma once
// What the JSON reader and writer make of one test vector's input, in the
// vectors' output format (see vectors/README.md).
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::vectors {

// Apply payload read from `fd`: the error line, or "ok" and one compact
// line per rule; every line ends with a line feed.
std::string payload_output(int fd);

// State file bytes: "empty", or "ok" and one line per entry.
std::string state_decode_output(std::string_view bytes);

// JSON lines {"rule_id":N,"interface":S} to the state file's bytes; with
// `as_set` the entries are first ordered and deduplicated.  nullopt when a
// line is not such an entry.
std::optional<std::string> state_encode_output(std::string_view lines, bool as_set);

}  // namespace tessaro::vectors
