#pragma once
// The comparison at the heart of the status tool: the pairs the state file
// records against what the host holds.  Pure: it reads the two records and
// runs nothing.
//
// The state records (rule id, interface) pairs only, while the rule map is
// keyed by (ifindex, source address, protocol, port).  A pair is tied to the
// map through its egress filter: the filter at the rule's preference on the
// pair's interface names the rule's source address (its pedit value), its
// protocol and its port, which together with the interface's index are
// exactly the key the engine wrote for the same rule.  A pair without a
// filter has no key to look for, and its ingress side is shown as unknown.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/engine_state.h"
#include "status/host_reading.h"

namespace tessaro {

// The map entry an egress filter implies, and what the map holds for it.
struct ImpliedEntry {
    IngressEntry entry;  // the key's fields; `rewrite` from the map when present
    bool present = false;
    std::optional<IngressHits> hits;  // nullopt: no counter map
};

struct PairStatus {
    AppliedRuleRef pair;
    std::uint32_t pref = 0;
    bool interface_exists = false;
    // The engine's filters at the rule's preference on the interface (more
    // than one when rules of the state share the preference there).
    std::vector<ShownFilter> filters;
    std::vector<std::int64_t> sharing;  // the other rule ids of the state at that preference there
    std::vector<ImpliedEntry> entries;
    std::optional<XdpAttachment> xdp;  // the pinned program's attachment, else any other
    bool xdp_pinned = false;           // `xdp` is the pinned program
    bool xdp_ok = false;               // the pinned program, in driver mode
};

// One way in which the host differs from the state.
struct Drift {
    std::string kind;  // see kDrift* below
    std::optional<std::int64_t> rule_id;
    // nullopt for a map entry on an index no interface has, named as in
    // the entries' listing
    std::optional<std::string> interface;
    std::string text;  // one line for people
};

inline constexpr const char* kDriftNoInterface = "interface_missing";
inline constexpr const char* kDriftNoFilter = "filter_missing";
inline constexpr const char* kDriftOldFilter = "filter_without_checksum_action";
inline constexpr const char* kDriftNoEntry = "entry_missing";
inline constexpr const char* kDriftNoXdp = "xdp_missing";
inline constexpr const char* kDriftStrayFilter = "filter_unexplained";
inline constexpr const char* kDriftStrayEntry = "entry_without_program";
inline constexpr const char* kDriftStrayXdp = "xdp_unexplained";

// Every kind, in the order above: the fixed set a monitoring system counts by.
inline constexpr std::array<const char*, 8> kDriftKinds = {
    kDriftNoInterface, kDriftNoFilter,    kDriftOldFilter,  kDriftNoEntry,
    kDriftNoXdp,       kDriftStrayFilter, kDriftStrayEntry, kDriftStrayXdp};

// A property of the rule set that the state's pairs show on the host: not a
// difference from what the engine applied (the host matches it), but
// something the operator should know.
struct Warning {
    std::string kind;  // see kWarning* below
    std::string interface;
    std::vector<std::int64_t> rule_ids;  // ascending
    // The map entry concerned; `rewrite` from the map when it holds the entry.
    IngressEntry entry;
    bool present = false;
    std::string text;  // one line for people
};

// Two or more rules on one interface whose filters imply one key of the
// rule map (interface, source address, protocol, port): the map holds one
// rewrite address for it, and the replies of every one of those rules go
// there.
inline constexpr const char* kWarningSharedKey = "ingress_key_shared";

// Every kind: the fixed set a monitoring system counts by.
inline constexpr std::array<const char*, 1> kWarningKinds = {kWarningSharedKey};

// A map entry with the interface it names, when there is one.
struct EntryView {
    IngressEntry entry;
    std::string interface;  // empty when no interface has its index
    std::optional<IngressHits> hits;
    bool program_attached = false;  // the pinned program runs on that interface
    bool implied = false;           // some pair's filter implies it
};

struct StatusReport {
    std::vector<PairStatus> pairs;   // the state's pairs, ordered, each once
    std::vector<EntryView> entries;  // every element of the rule map
    std::vector<Drift> drift;        // empty when the host matches the state
    std::vector<Warning> warnings;   // never drift: they leave the verdict alone
};

StatusReport check_status(const EngineState& state, const HostReading& host);

// "198.51.100.7 udp 5353": the source, the protocol and the port, which is
// left out when it is 0.
std::string entry_match_text(const IngressEntry& entry);

}  // namespace tessaro
