// Runs crafted packets through the egress checksum action with
// BPF_PROG_TEST_RUN, the way the egress hook hands them over after `pedit`
// rewrote the source address: the IPv4 header checksum is stale and the L4
// checksum field holds the seed for the old source.
//
// A super-packet (gso_size set) must come out with a valid IPv4 header
// checksum and exactly the seed the kernel's stack writes for the new source,
// computed here from scratch, and the verdict TC_ACT_OK; every other packet
// must come out byte for byte as it went in, with TC_ACT_PIPE, so `csum`
// handles it as before.
#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <linux/pkt_cls.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "loaded_object.h"
#include "packet_bytes.h"
#include "support/skip_or_fail.h"

namespace tessaro::bpf_test {
namespace {

constexpr Ip4 kOldSource{10, 0, 0, 5};      // what the socket sent from
constexpr Ip4 kNewSource{192, 0, 2, 50};    // what pedit wrote
constexpr Ip4 kDestination{198, 51, 100, 7};
constexpr std::size_t kEthernet = 14;

struct PacketSpec {
    std::uint16_t ether_type = 0x0800;
    std::uint8_t version = 4;
    std::size_t ip_option_words = 0;
    std::uint8_t protocol = kTcp;
    std::uint16_t frag_off = 0x4000;  // DF alone is no fragment
    std::size_t tcp_option_words = 0;
    std::size_t payload = 1800;       // two segments of gso_size 1000
    bool udp_no_checksum = false;
    std::optional<std::uint16_t> total_length;  // the IPv4 field, when not the real length
};

// Offset of the L4 checksum field from the L4 header.
std::size_t l4_check_offset(std::uint8_t protocol) { return protocol == kTcp ? 16 : 6; }

// The stack's seed: the folded pseudo-header sum, not inverted.
std::uint16_t seed_for(const Ip4& source, std::uint8_t protocol, std::size_t l4_length) {
    return fold(pseudo_sum(source, kDestination, protocol, l4_length));
}

// An Ethernet frame as the egress hook holds it after pedit: source
// kNewSource, IPv4 header checksum and L4 seed still those of kOldSource.
Bytes build_frame(const PacketSpec& s) {
    Bytes l4;
    if (s.protocol == kTcp) {
        append16(l4, 40000);
        append16(l4, 9001);
        for (std::uint8_t b : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}) l4.push_back(b);
        l4.push_back(static_cast<std::uint8_t>((5 + s.tcp_option_words) << 4));
        l4.push_back(0x10);     // ACK
        append16(l4, 0xfaf0);   // window
        append16(l4, 0);        // checksum
        append16(l4, 0);        // urgent pointer
        for (std::size_t i = 0; i < s.tcp_option_words; ++i) {
            for (std::uint8_t b : {0x01, 0x01, 0x01, 0x01}) l4.push_back(b);  // no-ops
        }
    } else if (s.protocol == kUdp) {
        append16(l4, 40000);
        append16(l4, 9000);
        append16(l4, 0);  // length
        append16(l4, 0);  // checksum
    }
    for (std::size_t i = 0; i < s.payload; ++i) l4.push_back(static_cast<std::uint8_t>(0x30 + i * 7));
    if (s.protocol == kUdp) put16(l4, 4, static_cast<std::uint16_t>(l4.size()));
    if ((s.protocol == kTcp || s.protocol == kUdp) && !(s.protocol == kUdp && s.udp_no_checksum)) {
        put16(l4, l4_check_offset(s.protocol), seed_for(kOldSource, s.protocol, l4.size()));
    }

    const std::size_t ihl = 5 + s.ip_option_words;
    Bytes ip(ihl * 4, 0);
    ip[0] = static_cast<std::uint8_t>(s.version << 4 | ihl);
    put16(ip, 2, s.total_length.value_or(static_cast<std::uint16_t>(ip.size() + l4.size())));
    put16(ip, 4, 0x1234);
    put16(ip, 6, s.frag_off);
    ip[8] = 64;
    ip[9] = s.protocol;
    std::memcpy(&ip[12], kOldSource.data(), 4);
    std::memcpy(&ip[16], kDestination.data(), 4);
    for (std::size_t i = 20; i < ip.size(); ++i) ip[i] = static_cast<std::uint8_t>(i == 20 ? 0x94 : 1);
    if (s.ip_option_words > 0) ip[21] = 4;  // router alert, then no-ops
    put16(ip, 10, static_cast<std::uint16_t>(~fold(sum16(ip.data(), ip.size()))));
    std::memcpy(&ip[12], kNewSource.data(), 4);  // pedit's edit, checksum left stale

    Bytes frame = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    append16(frame, s.ether_type);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), l4.begin(), l4.end());
    return frame;
}

class EgressCsum : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        load_bpf_object(TESSARO_EGRESS_CSUM_OBJECT, action_);
        load_bpf_object(TESSARO_ACTION_HARNESS_OBJECT, harness_);
        if (!action_.error.empty() || !harness_.error.empty() || !action_.skip_reason.empty()) return;
        // The harness's tail call reaches the action under test through slot 0.
        const std::uint32_t slot = 0;
        const int action_fd = action_.program_fd("egress_csum");
        if (bpf_map_update_elem(harness_.map_fd("action_under_test"), &slot, &action_fd, BPF_ANY) != 0) {
            harness_.error = std::string("cannot fill the harness's program array: ") + std::strerror(errno);
        }
    }

    void SetUp() override {
        if (!action_.skip_reason.empty()) return tests::skip_or_fail(action_.skip_reason);
        ASSERT_TRUE(action_.error.empty()) << action_.error;
        ASSERT_TRUE(harness_.error.empty()) << harness_.error;
    }

    struct Result {
        std::uint32_t verdict;
        Bytes frame;
    };

    // One test run of `program` (default: the action itself) on `frame`,
    // with `gso_size` in the packet's metadata.
    static Result run(const Bytes& frame, std::uint32_t gso_size, const char* program = nullptr) {
        const int fd = program ? harness_.program_fd(program) : action_.program_fd("egress_csum");
        EXPECT_GE(fd, 0);
        Bytes out(frame.size() + 256);
        __sk_buff ctx{};
        ctx.gso_size = gso_size;
        LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_out = out.data(),
                    .data_size_in = static_cast<std::uint32_t>(frame.size()),
                    .data_size_out = static_cast<std::uint32_t>(out.size()), .ctx_in = &ctx,
                    .ctx_size_in = sizeof(ctx), .repeat = 1);
        const int err = bpf_prog_test_run_opts(fd, &opts);
        EXPECT_EQ(err, 0) << "test run failed: " << std::strerror(-err);
        out.resize(opts.data_size_out);
        return {opts.retval, out};
    }

    static inline LoadedObject action_;
    static inline LoadedObject harness_;
};

// ---------------------------------------------------------------------------
// Super-packets: a fresh IPv4 header checksum and the stack's seed.

struct SeededCase {
    const char* name;
    PacketSpec packet;
};

template <typename F>
PacketSpec with(F change) {
    PacketSpec s;
    change(s);
    return s;
}

const SeededCase kSeededCases[] = {
    {"Tcp", {}},
    {"Udp", with([](PacketSpec& s) { s.protocol = kUdp; })},
    {"TcpWithTcpOptions", with([](PacketSpec& s) { s.tcp_option_words = 3; })},
    {"TcpWithOneIpOptionWord", with([](PacketSpec& s) { s.ip_option_words = 1; })},
    {"UdpWithFortyBytesOfIpOptions", with([](PacketSpec& s) {
         s.protocol = kUdp;
         s.ip_option_words = 10;
     })},
    {"TcpHeaderOnly", with([](PacketSpec& s) { s.payload = 0; })},
    {"OddLength", with([](PacketSpec& s) {
         s.protocol = kUdp;
         s.payload = 1333;
     })},
    // Above 64 KiB the total length says nothing (it is 0): the L4 length
    // comes from the packet.
    {"TotalLengthZero", with([](PacketSpec& s) { s.total_length = 0; })},
    {"TotalLengthWrong", with([](PacketSpec& s) {
         s.protocol = kUdp;
         s.total_length = 100;
     })},
};

void PrintTo(const SeededCase& c, std::ostream* os) { *os << c.name; }

class SeededTable : public EgressCsum, public ::testing::WithParamInterface<SeededCase> {};

TEST_P(SeededTable, GetsTheStackSeedForTheNewSource) {
    const PacketSpec& s = GetParam().packet;
    const Bytes in = build_frame(s);
    const Result got = run(in, 1000);
    EXPECT_EQ(got.verdict, static_cast<std::uint32_t>(TC_ACT_OK));
    ASSERT_EQ(got.frame.size(), in.size());

    const std::size_t ihl = 20 + 4 * s.ip_option_words;
    const std::size_t l4 = kEthernet + ihl;
    const std::size_t check = l4 + l4_check_offset(s.protocol);
    EXPECT_EQ(fold(sum16(&got.frame[kEthernet], ihl)), 0xffff) << "IPv4 header checksum";
    EXPECT_EQ(get16(got.frame, check), seed_for(kNewSource, s.protocol, in.size() - l4)) << "L4 seed";

    // Nothing else changed.
    Bytes expected = in;
    put16(expected, kEthernet + 10, get16(got.frame, kEthernet + 10));
    put16(expected, check, get16(got.frame, check));
    EXPECT_EQ(got.frame, expected);
}

INSTANTIATE_TEST_SUITE_P(EgressCsum, SeededTable, ::testing::ValuesIn(kSeededCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Everything else goes on to `csum` untouched.

struct PipedCase {
    const char* name;
    std::function<Bytes()> frame;
    std::uint32_t gso_size = 1000;
    const char* through = nullptr;  // a harness program in front of the action
};

const PipedCase kPipedCases[] = {
    {"PlainTcp", [] { return build_frame({}); }, 0},
    {"PlainUdp", [] { return build_frame(with([](PacketSpec& s) { s.protocol = kUdp; })); }, 0},
    {"UdpWithoutChecksum", [] {
         return build_frame(with([](PacketSpec& s) {
             s.protocol = kUdp;
             s.udp_no_checksum = true;
         }));
     }},
    {"Icmp", [] { return build_frame(with([](PacketSpec& s) { s.protocol = kIcmp; })); }},
    {"Gre", [] { return build_frame(with([](PacketSpec& s) { s.protocol = kGre; })); }},
    {"FirstFragment", [] { return build_frame(with([](PacketSpec& s) { s.frag_off = 0x2000; })); }},
    {"LaterFragment", [] { return build_frame(with([](PacketSpec& s) { s.frag_off = 0x0010; })); }},

    // Not IPv4, or not where an IPv4 header must be.
    {"Ipv6EtherType", [] { return build_frame(with([](PacketSpec& s) { s.ether_type = 0x86dd; })); }},
    {"ArpEtherType", [] { return build_frame(with([](PacketSpec& s) { s.ether_type = 0x0806; })); }},
    {"VlanTagged", [] { return build_frame(with([](PacketSpec& s) { s.ether_type = 0x8100; })); }},
    {"VersionSixInIpv4Frame", [] { return build_frame(with([](PacketSpec& s) { s.version = 6; })); }},
    {"HeaderLengthBelowTwentyBytes", [] { return set_byte(build_frame({}), kEthernet, 0x44); }},

    // Cut short.  (A frame too short for the fixed IPv4 header cannot be
    // had: the test run refuses it.)
    {"IpHeaderWithoutL4Header", [] { return cut(build_frame({}), kEthernet + 20); }},
    {"IpOptionsCutShort",
     [] { return cut(build_frame(with([](PacketSpec& s) { s.ip_option_words = 10; })), kEthernet + 50); }},
    {"TcpHeaderCutShort", [] { return cut(build_frame({}), kEthernet + 20 + 19); }},
    {"UdpHeaderCutShort",
     [] { return cut(build_frame(with([](PacketSpec& s) { s.protocol = kUdp; })), kEthernet + 20 + 7); }},

    // Marked as already checked: segments that carry finished checksums.
    {"CheckedTcp", [] { return build_frame({}); }, 1000, "as_checksum_unnecessary"},
    {"CheckedUdp", [] { return build_frame(with([](PacketSpec& s) { s.protocol = kUdp; })); }, 1000,
     "as_checksum_unnecessary"},
};

void PrintTo(const PipedCase& c, std::ostream* os) { *os << c.name; }

class PipedTable : public EgressCsum, public ::testing::WithParamInterface<PipedCase> {};

TEST_P(PipedTable, GoesOnToCsumUntouched) {
    const PipedCase& c = GetParam();
    const Bytes in = c.frame();
    const Result got = run(in, c.gso_size, c.through);
    EXPECT_EQ(got.verdict, static_cast<std::uint32_t>(TC_ACT_PIPE));
    EXPECT_EQ(got.frame, in);
}

INSTANTIATE_TEST_SUITE_P(EgressCsum, PipedTable, ::testing::ValuesIn(kPipedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The harness really marks the packet: through it, a super-packet that the
// action would seed reaches the action (the tail call happens) and is left
// alone only because of the mark.
TEST_F(EgressCsum, HarnessReachesTheAction) {
    const Bytes in = build_frame({});
    EXPECT_EQ(run(in, 1000).verdict, static_cast<std::uint32_t>(TC_ACT_OK));
    EXPECT_EQ(run(in, 1000, "as_checksum_unnecessary").verdict, static_cast<std::uint32_t>(TC_ACT_PIPE));
    EXPECT_EQ(run(in, 1000, "do_nothing").verdict, static_cast<std::uint32_t>(TC_ACT_PIPE));
}

// ---------------------------------------------------------------------------
// The object's shape, as the engine relies on it.  Needs no BPF rights.

TEST(EgressCsumObject, HoldsOneTcActionAndNoMaps) {
    bpf_object* obj = bpf_object__open_file(TESSARO_EGRESS_CSUM_OBJECT, nullptr);
    ASSERT_NE(obj, nullptr) << "cannot open " << TESSARO_EGRESS_CSUM_OBJECT;
    EXPECT_EQ(program_shapes(obj), (std::vector<ProgramShape>{{BPF_PROG_TYPE_SCHED_ACT, "action", "egress_csum"}}));
    int maps = 0;
    bpf_map* map = nullptr;
    bpf_object__for_each_map(map, obj) ++maps;
    EXPECT_EQ(maps, 0);
    bpf_object__close(obj);
}

}  // namespace
}  // namespace tessaro::bpf_test
