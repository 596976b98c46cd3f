#include "apply/report_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "host/fd_ready.h"
#include "host/system_error.h"

namespace tessaro {

Status write_report(int fd, std::string_view report) {
    while (!report.empty()) {
        ssize_t written = ::write(fd, report.data(), report.size());
        if (written < 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (would_block(error)) {
                error = wait_until_ready(fd, POLLOUT);
                if (error == 0) continue;
            }
            return fail("failed to write report: " + system_error_text(error));
        }
        if (written == 0) return fail("failed to write report: failed to write whole buffer");
        report.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace tessaro
