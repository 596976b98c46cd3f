#pragma once
// The status for Prometheus: the text exposition format, version 0.0.4, as
// node_exporter's textfile collector and any scraper read it.  Every family
// has its HELP and TYPE lines and the prefix "tessaro_"; the only labels are
// `rule_id` and `interface` (the state's pairs) and the drift's and
// warnings' `kind` (fixed sets), so the number of series follows the number
// of pairs.
//
//   tessaro_status_up                          gauge   1: read; 0: cannot tell
//   tessaro_status_reading_timestamp_seconds   gauge   when the reading ended
//   tessaro_drift_points{kind}                 gauge   every kind, 0 when none
//   tessaro_warnings{kind}                     gauge   every kind, 0 when none
//   tessaro_egress_filter_present{rule_id,interface}   gauge
//   tessaro_ingress_entry_present{rule_id,interface}   gauge
//   tessaro_xdp_present{rule_id,interface}             gauge
//   tessaro_egress_packets_total, tessaro_egress_bytes_total              counters
//   tessaro_ingress_hits_packets_total, tessaro_ingress_hits_bytes_total  counters
//
// The counters are those the kernel keeps (they start again at zero when a
// run adds the filters and loads the program afresh); a pair has them only
// where they exist: egress while it has a filter, hits while its entry is
// in the map and a counter map is pinned.
#include <cstdint>
#include <string>
#include <string_view>

#include "status/status_check.h"

namespace tessaro {

// `reading_time`: seconds since the Unix epoch.
std::string status_metrics(const StatusReport& report, std::int64_t reading_time);

// The document of a reading that failed: up 0, and its time.
std::string status_metrics_failed(std::int64_t reading_time);

// `text` as a label value between double quotes: backslash, double quote
// and line feed escaped, and any byte that is not UTF-8 made U+FFFD (the
// format is UTF-8; interface names come from the host and can be anything).
std::string metrics_label_value(std::string_view text);

}  // namespace tessaro
