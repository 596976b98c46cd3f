#pragma once
// The oracle of the status writers' target (status_writers_fuzz) and of its
// regression cases.  The input describes a status report: pairs, filters'
// counters, implied and listed map entries, XDP attachments, drift and
// warnings, with interface names, modes, kinds and texts of any bytes, rule
// ids and counters of any size.  The report goes through both writers:
//
//   - the metrics exposition (and the document of a failed reading) must
//     be read by the harness's strict reader of the text format
//     (prometheus_text.h), and hold exactly the families and samples the
//     report implies, every label value being the original bytes in their
//     UTF-8 form (utf8_form.h);
//   - the --json document must be UTF-8 on one line, be read back by the
//     engine's reader into the tree the report implies, with every string
//     in its UTF-8 form.
//
// The expected families and tree are built in one place each
// (expected_metrics, expected_json): a field added to the report and its
// writers is one line in each.
#include <cstdint>
#include <span>

#include "host/result.h"

namespace fuzz {

tessaro::Status check_status_writers(std::span<const std::uint8_t> input);

}  // namespace fuzz
