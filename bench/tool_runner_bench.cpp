// Cost of starting a tool through the runner, against the floor of the same
// start done by hand, and how both behave when the engine process is large.
// Both sides start `true` by its bare name (a search of PATH, as every real
// start does), with standard input on /dev/null and standard output and
// standard error on two fresh pipes, read to end of file, and check that it
// exited with 0.  The argument of each benchmark is the amount of memory
// (MiB) the benchmark process allocates and touches before it starts
// children; a fork-based start is included to show what copying that
// memory's page tables would cost.
//
//   build/bench/tool_runner_bench
//
// The runner's goal is at most 5% above the bare start, independent of the
// process size: the counter `ratio` (mean time of a runner start over mean
// time of a bare start) at most 1.05; `ratio_med` is the same by medians.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/tool_runner.h"

extern char** environ;

namespace {

constexpr int kStarts = 2000;
constexpr const char* kTrue = "true";  // found through PATH

// Allocates and touches `mib` MiB, so each page is really mapped.
std::unique_ptr<char[]> ballast(std::int64_t mib) {
    if (mib == 0) return nullptr;
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    std::unique_ptr<char[]> memory(new char[size]);
    std::memset(memory.get(), 0x5a, size);
    benchmark::DoNotOptimize(memory.get());
    return memory;
}

bool start_captured() {
    auto output = tessaro::run_captured(kTrue, {});
    return output && tessaro::exit_ok(output->status);
}

// Reads `fd` until end of file, keeping nothing.
bool read_to_end(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The same start by hand, with nothing but what it needs.
bool start_bare() {
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    bool ok = null_fd >= 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
    pid_t pid = -1;
    if (ok) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, null_fd, STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        char* argv[] = {const_cast<char*>(kTrue), nullptr};
        ok = ::posix_spawnp(&pid, kTrue, &actions, nullptr, argv, environ) == 0;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    for (const int fd : {null_fd, out[1], err[1]}) {
        if (fd >= 0) ::close(fd);
    }
    ok = ok && read_to_end(out[0]) && read_to_end(err[0]);
    for (const int fd : {out[0], err[0]}) {
        if (fd >= 0) ::close(fd);
    }
    if (pid < 0) return false;
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return ok && tessaro::exit_ok(status);
}

bool start_forked() {
    char* argv[] = {const_cast<char*>(kTrue), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execvp(kTrue, argv);
        ::_exit(127);
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return true;
}

double micros_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> samples) {
    std::ranges::sort(samples);
    return samples[samples.size() / 2];
}

// One iteration = one start through run_captured and one bare start, the
// two taking turns to go first, so that drift in the machine's speed and
// whatever one start leaves behind for the next hit both alike.  Counters:
// microseconds per start and the ratio runner / bare, by mean and median.
void BM_RunnerVersusBareSpawn(benchmark::State& state) {
    const auto memory = ballast(state.range(0));
    std::vector<double> runner, bare;
    runner.reserve(kStarts);
    bare.reserve(kStarts);
    bool runner_first = true;
    const auto timed = [](bool (*start)(), std::vector<double>& samples) {
        const auto t = std::chrono::steady_clock::now();
        if (!start()) return false;
        samples.push_back(micros_since(t));
        return true;
    };
    for (auto _ : state) {
        const bool ok = runner_first ? timed(start_captured, runner) && timed(start_bare, bare)
                                     : timed(start_bare, bare) && timed(start_captured, runner);
        if (!ok) {
            state.SkipWithError("a start of true failed");
            break;
        }
        runner_first = !runner_first;
    }
    if (runner.empty() || bare.empty()) return;
    const auto mean = [](const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    state.counters["runner_us"] = mean(runner);
    state.counters["bare_us"] = mean(bare);
    state.counters["ratio"] = mean(runner) / mean(bare);
    state.counters["runner_med_us"] = median(runner);
    state.counters["bare_med_us"] = median(bare);
    state.counters["ratio_med"] = median(runner) / median(bare);
}

// What a plain fork of the same process costs: it copies the page tables
// of all touched memory, so it grows with the process.
void BM_ForkExec(benchmark::State& state) {
    const auto memory = ballast(state.range(0));
    for (auto _ : state) {
        if (!start_forked()) {
            state.SkipWithError("fork failed");
            break;
        }
    }
}

}  // namespace

BENCHMARK(BM_RunnerVersusBareSpawn)
    ->Arg(0)
    ->Arg(1024)
    ->Iterations(kStarts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForkExec)->Arg(0)->Arg(1024)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
