// What the run lock costs a run that meets no other: taking and dropping it
// on a runtime directory nobody else holds, against opening and closing
// the directory alone (the floor of any lock on it).  The directory is a
// fresh one below the working directory, or DIR:
//
//   build/bench/run_lock_bench [--benchmark_...] [DIR]
//
// For the whole run the lock is part of, compare builds with
// apply_run_bench --rules=1 (one engine start and its root check).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "host/run_lock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path& runtime_dir() {
    static fs::path dir;
    return dir;
}

void BM_OpenAndClose(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open(runtime_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) state.SkipWithError("cannot open the directory");
        ::close(fd);
    }
}
BENCHMARK(BM_OpenAndClose);

void BM_ApplyRunLock(benchmark::State& state) {
    for (auto _ : state) {
        const tessaro::RunLock lock = tessaro::lock_run_exclusive(runtime_dir());
        if (!lock.held()) state.SkipWithError("the lock was not taken");
    }
}
BENCHMARK(BM_ApplyRunLock);

void BM_StatusLock(benchmark::State& state) {
    for (auto _ : state) {
        auto lock = tessaro::lock_run_shared(runtime_dir(), 5s, 50ms);
        if (!lock || !lock->held()) state.SkipWithError("the lock was not taken");
    }
}
BENCHMARK(BM_StatusLock);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string pattern = (fs::current_path() / "run-lock-bench.XXXXXX").string();
    const bool own_dir = argc < 2;
    if (own_dir) {
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        runtime_dir() = pattern;
    } else {
        runtime_dir() = argv[1];
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (own_dir) fs::remove(runtime_dir());
    return 0;
}
