#include "host/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "host/fd_ready.h"
#include "host/system_error.h"

namespace tessaro {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (would_block(error)) {
                error = wait_until_ready(fd, POLLOUT);
                if (error == 0) continue;
            }
            return fail(system_error_text(error));
        }
        if (written == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace tessaro
