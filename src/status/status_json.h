#pragma once
// The status for monitoring systems: one JSON object on one line.
//
//   {"state_file": "...", "matches": bool,
//    "pairs": [{"rule_id", "interface", "pref", "interface_exists",
//               "egress": {"filters", "packets", "bytes", "shared_with": [ids]},
//               "ingress": null (unknown: no filter) or [{"source", "protocol",
//                          "port", "present", "rewrite" (null when missing),
//                          "hits": null (no counters) or {"packets", "bytes"}}],
//               "xdp": null or {"mode", "prog_id", "pinned"}, "xdp_ok"}],
//    "entries": [{"interface" (null when unknown), "ifindex", "source", "protocol",
//                 "port", "rewrite", "hits", "program_attached", "implied"}],
//    "drift": [{"kind", "rule_id" (null for host-wide findings), "interface" (null
//               where the entries' listing has none), "text"}],
//    "warnings": [{"kind", "interface", "rule_ids": [ids], "source", "protocol",
//                  "port", "match", "rewrite" (null when the map lacks the entry),
//                  "text"}]}
#include <filesystem>
#include <string>

#include "status/status_check.h"

namespace tessaro {

std::string status_json(const std::filesystem::path& state_path, const StatusReport& report);

}  // namespace tessaro
