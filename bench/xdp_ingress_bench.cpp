// Cost of the XDP ingress program per packet, as the kernel measures it in
// BPF_PROG_TEST_RUN, for unfragmented packets and for first and later
// fragments of a datagram.  One iteration is one run of 20000 repeats of a
// frame; the counter `ns_per_packet` is the kernel's average per repeat.
//
//   build/bench/xdp_ingress_bench [benchmark flags] [LABEL=OBJECT ...]
//
// Without objects it measures the built xdp_ingress.o.  Given several, it
// runs every case on each in turn, so that two builds of the program can be
// compared side by side, e.g. the built one against an older one:
//
//   build/bench/xdp_ingress_bench built=build/bpf/xdp_ingress.o old=../old/xdp_ingress.o
//
// (an object root loads lies where only its owner can write it, never at a
// fixed name in /tmp).
//
// Needs root.  Every case is a UDP reply from the service port 9000.  The
// repeats of a run work on one buffer, so a rewritten frame is what the
// next repeat sees: the map holds entries in both directions between the
// rule's address and the rewrite address, and every repeat of a matching
// case rewrites.  The counter `rewrites` says whether one run changed the
// destination, i.e. which path the case took in that object.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bpf_test_run.h"
#include "ingress/ingress_entry.h"

namespace {

using tessaro::Ipv4;
using tessaro::bench::Bytes;

constexpr std::uint32_t kLoopbackIfindex = 1;
constexpr std::uint32_t kRepeat = 20000;
constexpr std::uint16_t kServicePort = 9000;
constexpr std::uint8_t kUdp = 17;
constexpr Ipv4 kRemote{198, 51, 100, 20};
constexpr Ipv4 kRuleSource{192, 0, 2, 10};
constexpr Ipv4 kRewrite{10, 203, 0, 5};
constexpr Ipv4 kUnrelated{192, 0, 2, 99};
constexpr std::size_t kFragmentBytes = 1480;  // L4 bytes per fragment at MTU 1500

struct Object {
    std::string label;
    tessaro::bench::LoadedObject obj;
    int prog = -1;
    int frags = -1;  // the fragment map, in builds that have one
};

void put16(Bytes& b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 8);
    b[off + 1] = static_cast<std::uint8_t>(v);
}

// An Ethernet frame with an IPv4 UDP packet from kRemote:9000 to `dst`:
// unfragmented (300 L4 bytes), or one fragment of a larger datagram at
// `offset` L4 bytes, a UDP header included at offset 0.
Bytes udp_frame(const Ipv4& dst, bool fragment, std::size_t offset = 0, std::uint16_t ip_id = 0x4242) {
    std::size_t l4 = fragment ? kFragmentBytes : 300;
    Bytes f(14 + 20 + l4, 0x5a);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    f[15] = 0;
    put16(f, 16, static_cast<std::uint16_t>(20 + l4));
    put16(f, 18, ip_id);
    put16(f, 20, fragment ? static_cast<std::uint16_t>(0x2000 | offset / 8) : 0x4000);
    f[22] = 64;
    f[23] = kUdp;
    put16(f, 24, 0);
    std::memcpy(&f[26], kRemote.data(), 4);
    std::memcpy(&f[30], dst.data(), 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 14; i < 34; i += 2) sum += (f[i] << 8) | f[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(f, 24, static_cast<std::uint16_t>(~sum));
    if (offset == 0) {
        put16(f, 34, kServicePort);
        put16(f, 36, 40000);
        put16(f, 38, static_cast<std::uint16_t>(fragment ? 8 + 3 * kFragmentBytes : l4));
        put16(f, 40, 0x1234);  // any non-zero checksum costs the same to update
    }
    return f;
}

Ipv4 destination(const Bytes& frame) { return {frame[30], frame[31], frame[32], frame[33]}; }

tessaro::Status add_entry(bpf_object* obj, const Ipv4& addr, const Ipv4& rewrite) {
    tessaro::IngressEntry e{kLoopbackIfindex, addr, rewrite, kServicePort, kUdp};
    auto key = tessaro::ingress_key_bytes(e);
    auto value = tessaro::ingress_value_bytes(e);
    if (bpf_map_update_elem(tessaro::bench::map_fd(obj, "ingress_rules"), key.data(), value.data(), BPF_ANY) != 0)
        return tessaro::fail(std::string("map update failed: ") + std::strerror(errno));
    return {};
}

void clear(int map) {
    if (map < 0) return;
    std::uint8_t key[64];
    while (bpf_map_get_next_key(map, nullptr, key) == 0) bpf_map_delete_elem(map, key);
}

struct Case {
    const char* name;
    Bytes frame;
    Bytes prime;  // run twice before measuring, if not empty
};

void measure(benchmark::State& state, const Object& o, const Case& c) {
    clear(o.frags);
    if (!c.prime.empty() && !tessaro::bench::run_xdp(o.prog, c.prime, kLoopbackIfindex, 2)) {
        state.SkipWithError("priming run failed");
        return;
    }
    auto once = tessaro::bench::run_xdp(o.prog, c.frame, kLoopbackIfindex, 1);
    if (!once || once->action != XDP_PASS) {
        state.SkipWithError(once ? "the program did not pass the frame" : once.error().c_str());
        return;
    }
    double ns = 0;
    for (auto _ : state) {
        auto run = tessaro::bench::run_xdp(o.prog, c.frame, kLoopbackIfindex, kRepeat);
        if (!run) {
            state.SkipWithError(run.error().c_str());
            break;
        }
        ns += run->ns_per_run;
        state.SetIterationTime(run->ns_per_run * 1e-9 * kRepeat);
    }
    state.counters["ns_per_packet"] = state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
    state.counters["rewrites"] = destination(once->frame) != destination(c.frame) ? 1 : 0;
}

std::vector<Case> cases() {
    return {
        {"unfragmented/match", udp_frame(kRuleSource, false), {}},
        {"unfragmented/no_match", udp_frame(kUnrelated, false), {}},
        {"first_fragment/match", udp_frame(kRuleSource, true), {}},
        // The first fragment, run once in each direction, leaves the
        // decisions that the later fragment finds.
        {"later_fragment/remembered", udp_frame(kRuleSource, true, kFragmentBytes), udp_frame(kRuleSource, true)},
        {"later_fragment/not_remembered", udp_frame(kRuleSource, true, kFragmentBytes, 0x4343), {}},
    };
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr, "xdp_ingress_bench needs root (BPF rights)\n");
        return 1;
    }

    std::vector<std::pair<std::string, std::string>> wanted;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        wanted.emplace_back(eq == std::string::npos ? arg : arg.substr(0, eq),
                            eq == std::string::npos ? arg : arg.substr(eq + 1));
    }
    if (wanted.empty()) wanted.emplace_back("built", TESSARO_XDP_INGRESS_OBJECT);

    static std::vector<Object> objects;
    for (const auto& [label, path] : wanted) {
        auto obj = tessaro::bench::load_object(path);
        if (!obj) {
            std::fprintf(stderr, "%s\n", obj.error().c_str());
            return 1;
        }
        Object o{label, std::move(*obj)};
        o.prog = tessaro::bench::program_fd(o.obj.get(), "xdp_ingress");
        o.frags = tessaro::bench::map_fd(o.obj.get(), "ingress_frags");
        for (auto status : {add_entry(o.obj.get(), kRuleSource, kRewrite), add_entry(o.obj.get(), kRewrite, kRuleSource)}) {
            if (!status) {
                std::fprintf(stderr, "%s: %s\n", label.c_str(), status.error().c_str());
                return 1;
            }
        }
        objects.push_back(std::move(o));
    }

    static const std::vector<Case> all = cases();
    for (const Case& c : all)
        for (const Object& o : objects)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + o.label).c_str(),
                                         [&o, &c](benchmark::State& state) { measure(state, o, c); })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
