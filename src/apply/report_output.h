#pragma once
#include <string_view>

#include "host/result.h"

namespace tessaro {

// Writes the whole report to `fd`, retrying interrupted and partial writes
// and waiting on a non-blocking descriptor that cannot take more yet.
// Message: "failed to write report: <system error>".
Status write_report(int fd, std::string_view report);

}  // namespace tessaro
