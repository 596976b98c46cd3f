#pragma once
#include "host/result.h"
#include "model/outcomes.h"
#include "model/rule_list.h"

namespace tessaro {

// Writes the one-line JSON report (with its final line feed) to `fd`: one
// object per rule in payload order, {"id":..,"message":..,"ok":..}.  The
// report goes out in pieces as it is encoded, through write_all, waiting on
// a non-blocking descriptor; a failed write returns "failed to write report:
// <system error>", and after it nothing more is written.
Status print_report(int fd, const RuleList& rules, const Outcomes& outcomes);

}  // namespace tessaro
