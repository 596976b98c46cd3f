// What the egress checksum action adds to every packet of a rule: the action
// run through BPF_PROG_TEST_RUN on a plain packet and on TCP and UDP
// super-packets, against a do-nothing action on the same packets.  The
// kernel times each batch of runs itself; `ns_per_packet` is its average per
// run, and the difference between the action and the do-nothing action on
// the same packet is the action's cost.
//
// Needs root (BPF rights); without them every benchmark reports an error.
#include <benchmark/benchmark.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <algorithm>
#include <string>
#include <vector>

#include "loaded_object.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRunsPerBatch = 10000;

// Ethernet, IPv4 and a TCP or UDP header, then `payload` bytes.  Checksums
// are left as zeros and a fixed seed: the action reads no checksum but the
// UDP one, and its work does not depend on their values.
Bytes frame(std::uint8_t protocol, std::size_t payload) {
    const std::size_t l4_header = protocol == 6 ? 20 : 8;
    const std::size_t l4_length = l4_header + payload;
    const std::size_t total = 20 + l4_length;
    Bytes b(14 + total, 0x78);
    const std::uint8_t head[14 + 20] = {
        0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00,  // Ethernet, IPv4
        0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0x12, 0x34, 0x40, 0,
        64, protocol, 0, 0, 192, 0, 2, 50, 198, 51, 100, 7};
    std::copy(std::begin(head), std::end(head), b.begin());
    std::uint8_t* l4 = b.data() + 14 + 20;
    std::fill(l4, l4 + l4_header, 0);
    l4[0] = 0x9c;  // source port 40000
    l4[1] = 0x40;
    l4[2] = 0x23;  // destination port 9001
    l4[3] = 0x29;
    if (protocol == 6) {
        l4[12] = 5 << 4;
        l4[13] = 0x10;
        l4[16] = 0x5a;  // seed
    } else {
        l4[4] = static_cast<std::uint8_t>(l4_length >> 8);
        l4[5] = static_cast<std::uint8_t>(l4_length);
        l4[6] = 0x5a;  // seed: not 0, which means no checksum
    }
    return b;
}

struct Programs {
    tessaro::bpf_test::LoadedObject action;
    tessaro::bpf_test::LoadedObject harness;
    std::string problem;  // why nothing can be measured here

    Programs() {
        tessaro::bpf_test::load_bpf_object(TESSARO_EGRESS_CSUM_OBJECT, action);
        tessaro::bpf_test::load_bpf_object(TESSARO_ACTION_HARNESS_OBJECT, harness);
        for (const auto* o : {&action, &harness}) {
            if (problem.empty()) problem = o->skip_reason.empty() ? o->error : o->skip_reason;
        }
    }
};

Programs& programs() {
    static Programs loaded;
    return loaded;
}

void run_batches(benchmark::State& state, int fd, const Bytes& packet, std::uint32_t gso_size) {
    Bytes out(packet.size() + 256);
    __sk_buff ctx{};
    ctx.gso_size = gso_size;
    double total_ns = 0;
    for (auto _ : state) {
        LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = packet.data(), .data_out = out.data(),
                    .data_size_in = static_cast<std::uint32_t>(packet.size()),
                    .data_size_out = static_cast<std::uint32_t>(out.size()), .ctx_in = &ctx,
                    .ctx_size_in = sizeof(ctx), .repeat = kRunsPerBatch);
        if (const int err = bpf_prog_test_run_opts(fd, &opts); err != 0) {
            state.SkipWithError(("test run failed: " + std::string(std::strerror(-err))).c_str());
            return;
        }
        // The kernel's own average per run, in ns.
        state.SetIterationTime(static_cast<double>(opts.duration) * kRunsPerBatch * 1e-9);
        total_ns += opts.duration;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRunsPerBatch);
    state.counters["ns_per_packet"] = total_ns / static_cast<double>(state.iterations());
}

void register_case(const char* name, bool action, std::uint8_t protocol, std::uint32_t gso_size) {
    benchmark::RegisterBenchmark(name, [=](benchmark::State& state) {
        Programs& p = programs();
        if (!p.problem.empty()) {
            state.SkipWithError(p.problem.c_str());
            return;
        }
        const int fd = action ? p.action.program_fd("egress_csum") : p.harness.program_fd("do_nothing");
        // A super-packet of two 1400-byte segments; a plain packet of one.
        run_batches(state, fd, frame(protocol, gso_size ? 2800 : 1400), gso_size);
    })->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
    register_case("do_nothing/plain_tcp", false, 6, 0);
    register_case("egress_csum/plain_tcp", true, 6, 0);
    register_case("do_nothing/super_tcp", false, 6, 1400);
    register_case("egress_csum/super_tcp", true, 6, 1400);
    register_case("do_nothing/super_udp", false, 17, 1400);
    register_case("egress_csum/super_udp", true, 17, 1400);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
