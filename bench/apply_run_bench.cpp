// The whole engine against the whole of a RapidJSON DOM parse, process
// against process, on generated payloads of disabled rules.
//
//   apply_run_bench [--rules=25000,100000,250000,500000] [--runs=7]
//                   [--engine=LABEL=PATH]... [--parser=PATH]
//   apply_run_bench --rules=N --write-payload=FILE   the payload alone, e.g.
//                                                    for a profiler
//
// Each engine (default: the one built beside this program; give several
// --engine to compare builds side by side) runs `apply` exactly as the
// parent service starts it: launch marker and token in its environment, the
// payload file on standard input, the report into a file.  The runs happen
// in a private mount namespace (root only) with an empty BPF filesystem and
// a scratch tmpfs holding the payloads, each engine's install tree (key
// file, state file) and a PATH with nothing but `id`: disabled rules and an
// empty state leave the root check as the only tool the engine starts.  The
// first run of each engine on each payload must print the expected report
// and nothing on standard error.
//
// The programs run in alternating order, one round after another, and the
// table gives medians per program: wall time, CPU time (user + system),
// both as a ratio to the parser's, CPU time per rule, and the peak resident
// memory of the process (VmHWM via wait4) against the input size.  The load
// average is printed before and after each payload size: the machine's
// other work shows in wall time first.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "payload_text.h"

#ifndef TESSARO_ENGINE_PATH
#define TESSARO_ENGINE_PATH ""
#endif
#ifndef TESSARO_RAPIDJSON_PARSE_PATH
#define TESSARO_RAPIDJSON_PARSE_PATH ""
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "apply-run-bench-token";

struct Program {
    std::string label;
    fs::path path;       // the copy that runs
    bool engine = false;
    std::vector<double> wall_ms, cpu_ms, rss_mib;
};

struct Sample {
    double wall_ms = 0, cpu_ms = 0, rss_mib = 0;
    int status = -1;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "apply_run_bench: %s\n", what.c_str());
    std::exit(1);
}

std::vector<long> parse_list(std::string_view text) {
    std::vector<long> values;
    std::stringstream in{std::string(text)};
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::stol(item));
    return values;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A private mount namespace with an empty BPF filesystem, so the engine's
// pin directory cleanup meets nothing of the host's, and a tmpfs scratch
// directory that vanishes with the namespace.
fs::path private_scratch() {
    if (::unshare(CLONE_NEWNS) != 0) die(std::string("unshare: ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making / private failed");
    if (::mount("none", "/sys/fs/bpf", "tmpfs", 0, nullptr) != 0) die("tmpfs over /sys/fs/bpf failed");
    char dir[] = "/tmp/tessaro-apply-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) die("mkdtemp failed");
    if (::mount("none", dir, "tmpfs", 0, nullptr) != 0) die("tmpfs scratch failed");
    return dir;
}

// Copies the engine into <dir>/bin, the way it is installed, with the key
// file in <dir>/runtime.
fs::path install_engine(const fs::path& from, const fs::path& dir) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "runtime");
    fs::copy_file(from, dir / "bin/tessaro-bpf");
    std::ofstream(dir / "runtime/.engine.key") << kToken << "\n";
    return dir / "bin/tessaro-bpf";
}

// Writes the payload of `rules` disabled rules, and returns its size.
std::size_t write_payload(const fs::path& path, long rules) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk = tessaro::bench::kPayloadHead;
    std::size_t size = 0;
    for (long i = 0; i < rules; ++i) {
        if (i > 0) chunk += ", ";
        tessaro::bench::append_rule(chunk, static_cast<int>(i), tessaro::bench::Enabled::None);
        if (chunk.size() > (1 << 16) || i + 1 == rules) {
            if (i + 1 == rules) chunk += tessaro::bench::kPayloadTail;
            out << chunk;
            size += chunk.size();
            chunk.clear();
        }
    }
    if (rules == 0) {
        chunk += tessaro::bench::kPayloadTail;
        out << chunk;
        size += chunk.size();
    }
    if (!out) die("writing the payload failed");
    return size;
}

std::string expected_report(long rules) {
    std::string out = "[";
    for (long i = 0; i < rules; ++i) {
        if (i > 0) out += ',';
        out += "{\"id\":" + std::to_string(100000 + i) + ",\"message\":\"disabled\",\"ok\":false}";
    }
    return out + "]\n";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Sample run(const Program& program, const fs::path& input, const fs::path& output, const fs::path& errors,
           const fs::path& tools) {
    const std::string path_env = "PATH=" + tools.string();
    const std::string token_env = "TESSARO_ENGINE_TOKEN=" + std::string(kToken);
    std::vector<char*> env{const_cast<char*>(path_env.c_str())};
    if (program.engine) {
        env.push_back(const_cast<char*>("TESSARO_INTERNAL_CALL=1"));
        env.push_back(const_cast<char*>(token_env.c_str()));
    }
    env.push_back(nullptr);
    const std::string exe = program.path.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("apply"), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    Sample sample;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()) != 0) die("cannot start " + exe);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
    const auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);

    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    sample.wall_ms = std::chrono::duration<double, std::milli>(stop - start).count();
    sample.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    sample.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes = {25'000, 100'000, 250'000, 500'000};
    int runs = 7;
    std::vector<std::pair<std::string, fs::path>> engines;
    fs::path parser = TESSARO_RAPIDJSON_PARSE_PATH;
    fs::path payload_only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--rules=")) {
            sizes = parse_list(arg.substr(8));
        } else if (arg.starts_with("--runs=")) {
            runs = std::max(1, std::atoi(argv[i] + 7));
        } else if (arg.starts_with("--engine=")) {
            const std::string_view spec = arg.substr(9);
            const std::size_t eq = spec.find('=');
            if (eq == std::string_view::npos) die("--engine takes LABEL=PATH");
            engines.emplace_back(std::string(spec.substr(0, eq)), fs::absolute(spec.substr(eq + 1)));
        } else if (arg.starts_with("--write-payload=")) {
            payload_only = arg.substr(16);
        } else if (arg.starts_with("--parser=")) {
            parser = fs::absolute(arg.substr(9));
        } else {
            die("unknown argument '" + std::string(arg) + "'");
        }
    }
    if (!payload_only.empty()) {
        std::printf("%zu bytes\n", write_payload(payload_only, sizes.front()));
        return 0;
    }
    if (engines.empty()) engines.emplace_back("engine", TESSARO_ENGINE_PATH);
    if (parser.empty()) die("no RapidJSON parser program (build with rapidjson-dev or pass --parser=PATH)");
    if (::geteuid() != 0) die("needs root: the engine runs in a private mount namespace");

    const fs::path scratch = private_scratch();
    const fs::path tools = scratch / "tools";
    fs::create_directories(tools);
    fs::create_symlink(fs::exists("/usr/bin/id") ? "/usr/bin/id" : "/bin/id", tools / "id");

    std::vector<Program> programs;
    programs.push_back(Program{"rapidjson", parser, false, {}, {}, {}});
    for (const auto& [label, path] : engines) {
        programs.push_back(Program{label, install_engine(path, scratch / label), true, {}, {}, {}});
    }

    std::printf("runs per program and size: %d (alternating order), load average: %s\n", runs,
                load_average().c_str());
    std::printf("%8s %9s %-10s %9s %9s %7s %7s %8s %9s %6s\n", "rules", "input MiB", "program", "wall ms",
                "cpu ms", "x wall", "x cpu", "us/rule", "peak MiB", "x in");
    const fs::path input = scratch / "payload.json";
    for (const long rules : sizes) {
        const double input_mib = static_cast<double>(write_payload(input, rules)) / 1048576.0;
        const std::string load_before = load_average();
        const std::string expected = expected_report(rules);
        for (Program& program : programs) {
            program.wall_ms.clear(), program.cpu_ms.clear(), program.rss_mib.clear();
            // One run to warm the caches and check the output.
            const fs::path out = scratch / (program.label + ".out"), err = scratch / (program.label + ".err");
            const Sample first = run(program, input, out, err, tools);
            if (first.status != 0) die(program.label + " failed: " + read_file(err));
            if (program.engine && (read_file(out) != expected || !read_file(err).empty())) {
                die(program.label + " printed an unexpected report for " + std::to_string(rules) + " rules");
            }
        }
        for (int round = 0; round < runs; ++round) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                Program& program = programs[(k + static_cast<std::size_t>(round)) % programs.size()];
                const Sample s = run(program, input, scratch / (program.label + ".out"),
                                     scratch / (program.label + ".err"), tools);
                if (s.status != 0) die(program.label + " failed");
                program.wall_ms.push_back(s.wall_ms);
                program.cpu_ms.push_back(s.cpu_ms);
                program.rss_mib.push_back(s.rss_mib);
            }
        }
        const double parser_wall = median(programs[0].wall_ms), parser_cpu = median(programs[0].cpu_ms);
        for (const Program& program : programs) {
            const double wall = median(program.wall_ms), cpu = median(program.cpu_ms);
            const double rss = median(program.rss_mib);
            std::printf("%8ld %9.1f %-10s %9.1f %9.1f %7.2f %7.2f %8.3f %9.1f %6.2f\n", rules, input_mib,
                        program.label.c_str(), wall, cpu, wall / parser_wall, cpu / parser_cpu,
                        cpu * 1000.0 / static_cast<double>(std::max(rules, 1L)), rss, rss / input_mib);
        }
        std::printf("%8s load average before: %s, after: %s\n", "", load_before.c_str(), load_average().c_str());
        std::fflush(stdout);
    }
    ::umount2(scratch.c_str(), MNT_DETACH);
    fs::remove(scratch);
    return 0;
}
