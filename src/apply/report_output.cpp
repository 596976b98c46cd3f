#include "apply/report_output.h"

#include <cerrno>
#include <unistd.h>

#include "host/system_error.h"

namespace tessaro {

Status write_report(int fd, std::string_view report) {
    while (!report.empty()) {
        ssize_t written = ::write(fd, report.data(), report.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail("failed to write report: " + system_error_text(errno));
        }
        if (written == 0) return fail("failed to write report: failed to write whole buffer");
        report.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace tessaro
