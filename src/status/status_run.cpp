#include "status/status_run.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "host/run_lock.h"
#include "host/runtime_dir.h"
#include "host/system_error.h"
#include "model/engine_state.h"
#include "status/host_reading.h"
#include "status/status_check.h"
#include "status/status_json.h"
#include "status/status_table.h"

namespace tessaro {
namespace {

constexpr std::string_view kUsage =
    "usage: tessaro-status [--json]\n"
    "Compares what tessaro-bpf last applied (its state file) with the host's\n"
    "egress filters, XDP attachments and ingress rule map.  Exit status: 0 the\n"
    "host matches, 1 it differs, 2 it cannot tell.  Changes nothing.\n";

bool write_all(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

int cannot_tell(const std::string& message) {
    write_all(stderr, "tessaro-status: " + message + "\n");
    return kStatusUnknown;
}

}  // namespace

int status_run(const HostPaths& paths, const std::vector<std::string_view>& args) {
    bool as_json = false;
    for (const std::string_view arg : args) {
        if (arg == "--json") {
            as_json = true;
        } else if (arg == "--help" || arg == "-h") {
            return write_all(stdout, kUsage) ? kStatusMatches : kStatusUnknown;
        } else {
            return cannot_tell("unknown argument '" + std::string(arg) + "' (usage: tessaro-status [--json])");
        }
    }

    // A reading in the middle of an apply run would show its half-done work
    // as drift: wait a little for it, then say it is under way.
    const auto dir = runtime_dir(paths);
    auto lock = lock_run_shared(dir, std::chrono::seconds(5), std::chrono::milliseconds(50));
    if (!lock) return cannot_tell(lock.error());
    const auto state_path = dir / kStateFileName;
    auto state = read_engine_state(state_path);
    if (!state) return cannot_tell(state.error());
    auto host = read_host(paths);
    if (!host) return cannot_tell(host.error());

    const StatusReport report = check_status(*state, *host);
    const std::string text = as_json ? status_json(state_path, report) : status_table(state_path, report);
    if (!write_all(stdout, text)) return cannot_tell("failed to write the status: " + system_error_text(errno));
    return report.drift.empty() ? kStatusMatches : kStatusDrift;
}

}  // namespace tessaro
