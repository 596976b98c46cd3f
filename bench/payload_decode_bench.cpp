// Decoding a large apply payload (about 50 MB, 200,000 rules) with the
// engine's reader, next to a DOM parse of the same bytes by RapidJSON.
//
//   payload_decode_bench [benchmark flags]   timings
//   payload_decode_bench --peak-memory=engine|rapidjson [--rules=N]
//       one decode of a payload read from a file, then the process's peak
//       resident memory (VmHWM) against the input size
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "model/apply_payload.h"
#include "payload_text.h"

#ifdef TESSARO_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

constexpr int kDefaultRules = 200'000;

using tessaro::bench::append_rule;

std::string make_payload(int rules) {
    std::string out;
    out.reserve(static_cast<std::size_t>(rules) * 260 + 64);
    out += tessaro::bench::kPayloadHead;
    for (int i = 0; i < rules; ++i) {
        if (i > 0) out += ", ";
        append_rule(out, i);
    }
    out += tessaro::bench::kPayloadTail;
    return out;
}

const std::string& payload() {
    static const std::string text = make_payload(kDefaultRules);
    return text;
}

void BM_EngineDecode(benchmark::State& state) {
    const std::string& text = payload();
    for (auto _ : state) {
        auto decoded = tessaro::decode_apply_payload(text);
        if (!decoded || decoded->rules.size() != kDefaultRules) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EngineDecode)->Unit(benchmark::kMillisecond);

// The whole read step: descriptor to end, UTF-8 check, decode.
void BM_EngineReadFromDescriptor(benchmark::State& state) {
    const std::string& text = payload();
    const int fd = ::memfd_create("payload", 0);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("memfd failed");
        return;
    }
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        auto decoded = tessaro::read_apply_payload(fd);
        if (!decoded) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(decoded);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EngineReadFromDescriptor)->Unit(benchmark::kMillisecond);

#ifdef TESSARO_HAVE_RAPIDJSON
void BM_RapidJsonDomParse(benchmark::State& state) {
    const std::string& text = payload();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        if (doc.HasParseError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RapidJsonDomParse)->Unit(benchmark::kMillisecond);
#endif

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Writes the payload to a temporary file rule by rule (never whole in
// memory), decodes it once and prints the peak resident memory.
int measure_peak_memory(std::string_view which, int rules) {
    char path[] = "/tmp/tessaro-payload-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::perror("mkstemp"), 1;
    ::unlink(path);
    std::string chunk = tessaro::bench::kPayloadHead;
    std::size_t size = 0;
    for (int i = 0; i < rules; ++i) {
        if (i > 0) chunk += ", ";
        append_rule(chunk, i);
        if (chunk.size() > (1 << 16) || i + 1 == rules) {
            if (i + 1 == rules) chunk += tessaro::bench::kPayloadTail;
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
            size += chunk.size();
            chunk.clear();
        }
    }
    chunk.shrink_to_fit();
    ::lseek(fd, 0, SEEK_SET);
    const long before = peak_rss_kib();
    std::size_t decoded_rules = 0;
    if (which == "engine") {
        const auto decoded = tessaro::read_apply_payload(fd);
        if (!decoded) return std::fprintf(stderr, "%s\n", decoded.error().c_str()), 1;
        decoded_rules = decoded->rules.size();
#ifdef TESSARO_HAVE_RAPIDJSON
    } else if (which == "rapidjson") {
        std::string text(size, '\0');
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = ::read(fd, text.data() + at, size - at);
            if (n <= 0) return 1;
            at += static_cast<std::size_t>(n);
        }
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        if (doc.HasParseError()) return 1;
        decoded_rules = doc["rules"].Size();
#endif
    } else {
        std::fprintf(stderr, "unknown reader '%.*s'\n", static_cast<int>(which.size()), which.data());
        return 2;
    }
    const long peak = peak_rss_kib();
    std::printf("reader=%.*s rules=%zu input=%.1f MiB peak_rss=%.1f MiB (before decoding %.1f MiB) "
                "peak/input=%.2f\n",
                static_cast<int>(which.size()), which.data(), decoded_rules, size / 1048576.0, peak / 1024.0,
                before / 1024.0, static_cast<double>(peak) * 1024.0 / static_cast<double>(size));
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view memory_mode;
    int rules = kDefaultRules;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--peak-memory=")) memory_mode = arg.substr(14);
        if (arg.starts_with("--rules=")) rules = std::atoi(argv[i] + 8);
    }
    if (!memory_mode.empty()) return measure_peak_memory(memory_mode, rules);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
