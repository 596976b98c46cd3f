#include "host/fd_ready.h"

#include <poll.h>

#include <cerrno>

namespace tessaro {

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

int wait_until_ready(int fd, short events) {
    pollfd entry{fd, events, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace tessaro
