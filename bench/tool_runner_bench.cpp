// Cost of starting a tool through the runner, against the floor of a bare
// posix_spawn + waitpid, and how both behave when the engine process is
// large.  The argument of each benchmark is the amount of memory (MiB) the
// benchmark process allocates and touches before it starts children; a
// fork-based start is included to show what copying that memory's page
// tables would cost.
//
//   build/bench/tool_runner_bench
//
// The runner's goal is at most 5% above the bare loop, independent of the
// process size.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
constexpr const char* kTrue = "/bin/true";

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

bool start_bare() {
    char* argv[] = {const_cast<char*>(kTrue), nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) return false;
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return true;
}

bool start_forked() {
    char* argv[] = {const_cast<char*>(kTrue), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execve(kTrue, argv, environ);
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

// One iteration = one start through run_captured and one bare start,
// alternating, so drift in the machine's speed hits both alike.  Counters
// (microseconds per start) and the ratio runner / bare, by mean and median.
void BM_RunnerVersusBareSpawn(benchmark::State& state) {
    const auto memory = ballast(state.range(0));
    std::vector<double> runner, bare;
    runner.reserve(kStarts);
    bare.reserve(kStarts);
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        if (!start_captured()) {
            state.SkipWithError("run_captured failed");
            break;
        }
        runner.push_back(micros_since(t));
        t = std::chrono::steady_clock::now();
        if (!start_bare()) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        bare.push_back(micros_since(t));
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
