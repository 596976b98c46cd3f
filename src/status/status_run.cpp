#include "status/status_run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "host/run_lock.h"
#include "host/runtime_dir.h"
#include "host/system_error.h"
#include "host/text.h"
#include "model/engine_state.h"
#include "status/host_reading.h"
#include "status/metrics_file.h"
#include "status/status_check.h"
#include "status/status_json.h"
#include "status/status_metrics.h"
#include "status/status_table.h"

namespace tessaro {
namespace {

constexpr std::string_view kSynopsis = "tessaro-status [--json | --metrics] [--metrics-file PATH]";

constexpr std::string_view kUsage =
    "usage: tessaro-status [--json | --metrics] [--metrics-file PATH]\n"
    "Compares what tessaro-bpf last applied (its state file) with the host's\n"
    "egress filters, XDP attachments and ingress rule map.  Changes nothing.\n"
    "  (none)             a table for people\n"
    "  --json             one JSON line\n"
    "  --metrics          the Prometheus text format\n"
    "  --metrics-file F   writes the Prometheus text format to F, replacing it\n"
    "                     in one step (for node_exporter's textfile collector);\n"
    "                     alone, nothing is printed\n"
    "Exit status: 0 the host matches, 1 it differs, 2 it cannot tell; warnings\n"
    "about the rules (printed apart) do not change it.\n";

enum class Output { table, json, metrics, none };

struct Options {
    Output output = Output::table;
    std::optional<std::filesystem::path> metrics_file;
};

bool write_all(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

void say(const std::string& message) { write_all(stderr, "tessaro-status: " + message + "\n"); }

int cannot_tell(const std::string& message) {
    say(message);
    return kStatusUnknown;
}

Result<Options> parse_options(const std::vector<std::string_view>& args) {
    const std::string usage = " (usage: " + std::string(kSynopsis) + ")";
    Options options;
    bool json = false, metrics = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--metrics") {
            metrics = true;
        } else if (arg == "--metrics-file" || arg.starts_with("--metrics-file=")) {
            std::string_view path;
            if (arg == "--metrics-file") {
                if (i + 1 == args.size()) return fail("--metrics-file needs a path" + usage);
                path = args[++i];
            } else {
                path = arg.substr(arg.find('=') + 1);
            }
            if (path.empty()) return fail("--metrics-file needs a path" + usage);
            if (options.metrics_file) return fail("--metrics-file is given twice");
            options.metrics_file = std::filesystem::path(path);
        } else {
            return fail("unknown argument '" + std::string(arg) + "'" + usage);
        }
    }
    if (json && metrics)
        return fail("--json and --metrics cannot be combined: each prints one document");
    options.output = json                   ? Output::json
                     : metrics              ? Output::metrics
                     : options.metrics_file ? Output::none
                                            : Output::table;
    return options;
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Status write_metrics_to(const std::filesystem::path& path, std::string_view document) {
    if (auto written = write_metrics_file(path, document); !written) {
        return fail("cannot write the metrics file " + lossy_utf8(path.native()) + ": " +
                    written.error());
    }
    return {};
}

Result<StatusReport> read_status(const std::filesystem::path& state_path, const HostPaths& paths) {
    // A reading in the middle of an apply run would show its half-done work
    // as drift: wait a little for it, then say it is under way.  The shared
    // lock on the runtime directory is held for the whole reading.
    auto lock = lock_run_shared(state_path.parent_path(), std::chrono::seconds(5),
                                std::chrono::milliseconds(50));
    if (!lock) return fail(lock.error());
    auto state = read_engine_state(state_path);
    if (!state) return fail(state.error());
    auto host = read_host(paths);
    if (!host) return fail(host.error());
    return check_status(*state, *host);
}

// A reading that failed still reaches the monitoring system, as a document
// whose up gauge is 0, so that an alert can fire on it.
int reading_failed(const Options& options, const std::string& message, std::int64_t reading_time) {
    say(message);
    const std::string document = status_metrics_failed(reading_time);
    if (options.metrics_file) {
        if (auto written = write_metrics_to(*options.metrics_file, document); !written)
            say(written.error());
    }
    if (options.output == Output::metrics) write_all(stdout, document);
    return kStatusUnknown;
}

}  // namespace

int status_run(const HostPaths& paths, const std::vector<std::string_view>& args) {
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h")
            return write_all(stdout, kUsage) ? kStatusMatches : kStatusUnknown;
    }
    auto options = parse_options(args);
    if (!options) return cannot_tell(options.error());

    const auto state_path = runtime_dir(paths) / kStateFileName;
    auto report = read_status(state_path, paths);
    const std::int64_t reading_time = unix_seconds();
    if (!report) return reading_failed(*options, report.error(), reading_time);

    if (options->metrics_file || options->output == Output::metrics) {
        const std::string document = status_metrics(*report, reading_time);
        if (options->metrics_file) {
            if (auto written = write_metrics_to(*options->metrics_file, document); !written) {
                return cannot_tell(written.error());
            }
        }
        if (options->output == Output::metrics && !write_all(stdout, document)) {
            return cannot_tell("failed to write the status: " + system_error_text(errno));
        }
    }
    if (options->output == Output::table || options->output == Output::json) {
        const std::string text = options->output == Output::json
                                     ? status_json(state_path, *report)
                                     : status_table(state_path, *report);
        if (!write_all(stdout, text))
            return cannot_tell("failed to write the status: " + system_error_text(errno));
    }
    return report->drift.empty() ? kStatusMatches : kStatusDrift;
}

}  // namespace tessaro
