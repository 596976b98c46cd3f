#pragma once
#include <string_view>

#include "host/result.h"

namespace tessaro {

// Writes every byte of `bytes` to `fd`, retrying interrupted and partial
// writes and waiting on a non-blocking descriptor that cannot take more yet.
// The message is the system error text, or "failed to write whole buffer"
// when a write takes nothing.
Status write_all(int fd, std::string_view bytes);

}  // namespace tessaro
