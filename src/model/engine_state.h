#pragma once
// The state file: which (rule id, interface) pairs the last run meant to
// have applied, so the next run can remove them first.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace tessaro {

struct AppliedRuleRef {
    std::int64_t rule_id = 0;
    std::string interface;

    // By rule id as a signed number, then by name byte by byte (unsigned).
    std::strong_ordering operator<=>(const AppliedRuleRef& other) const;
    bool operator==(const AppliedRuleRef&) const = default;
};

// The ordered set of pairs a run means to have applied.
using DesiredSet = std::set<AppliedRuleRef>;

struct EngineState {
    std::vector<AppliedRuleRef> applied;
};

inline constexpr std::string_view kStateFileName = "source_ip_engine_state.json";

// Parses a state document; nullopt when it is not an acceptable document.
std::optional<EngineState> decode_engine_state(std::string_view bytes);

// The exact indented bytes of the state file for `entries`, in the given
// order (no final line feed).
std::string encode_engine_state(const std::vector<AppliedRuleRef>& entries);

struct LoadedState {
    std::filesystem::path path;  // <runtime_dir>/source_ip_engine_state.json
    EngineState state;           // empty on any problem
};

LoadedState load_engine_state(const std::filesystem::path& runtime_dir);

// The state file at `state_path` for readers that must know whether it
// could be read: a missing file is the empty state (no run has saved one
// yet); any other problem is a message: "cannot read <path>: <system
// error>", "<path> is not a state document".
Result<EngineState> read_engine_state(const std::filesystem::path& state_path);

// Replaces the state file with `desired` (ascending order).  Messages:
// "failed to create state dir: ...", "failed to write state: ...".
Status save_engine_state(const std::filesystem::path& state_path, const DesiredSet& desired);

}  // namespace tessaro
