// Runs crafted frames through the XDP ingress program with BPF_PROG_TEST_RUN
// and checks the bytes it hands on.
//
// Expected frames are built from scratch by the same builder with the
// rewritten destination, so every checksum of the expected frame is computed
// afresh, never incrementally; a second, independent parser re-verifies the
// checksums of every output frame.
#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "loaded_object.h"
#include "packet_bytes.h"
#include "support/skip_or_fail.h"

namespace {

using namespace tessaro::bpf_test;

constexpr std::uint32_t kLoopbackIfindex = 1;  // "lo" exists in every netns

constexpr Ip4 kRemote{198, 51, 100, 20};    // the service that replies
constexpr Ip4 kRemote2{198, 51, 100, 21};
constexpr Ip4 kRuleSource{192, 0, 2, 10};   // the rule's source_ip: replies arrive here
constexpr Ip4 kRewrite{10, 203, 0, 5};      // the rule's rewrite address
constexpr Ip4 kRewrite2{10, 203, 0, 6};
constexpr Ip4 kRewrite3{10, 203, 0, 7};
constexpr Ip4 kUnrelated{192, 0, 2, 99};

// ---------------------------------------------------------------------------
// Frame builder.

enum class Frag { none, first, later };

struct PacketSpec {
    std::vector<std::uint16_t> vlan_tpids;  // outermost first
    std::uint8_t protocol = kTcp;
    Ip4 src = kRemote;
    Ip4 dst = kRuleSource;
    std::uint16_t sport = 443;
    std::uint16_t dport = 40000;
    std::uint16_t ip_id = 0x1234;
    std::optional<std::size_t> payload;  // TCP or UDP payload bytes, if not the default
    std::size_t ip_option_words = 0;
    Frag frag = Frag::none;
    std::size_t first_fragment_bytes = 16;  // L4 bytes held by a first fragment
    bool udp_no_checksum = false;
    // Adjusts the UDP payload so that the checksum computed for a datagram
    // to this address is zero, which goes on the wire as 0xffff.
    std::optional<Ip4> udp_zero_sum_for;
};

Bytes payload_bytes(std::size_t n) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    return p;
}

// The whole L4 segment of the datagram with its checksum.
Bytes l4_segment(const PacketSpec& s) {
    Bytes seg;
    if (s.protocol == kTcp) {
        append16(seg, s.sport);
        append16(seg, s.dport);
        for (std::uint8_t b : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}) seg.push_back(b);
        seg.push_back(5 << 4);  // data offset
        seg.push_back(0x18);    // PSH, ACK
        append16(seg, 0xfaf0);  // window
        append16(seg, 0);       // checksum
        append16(seg, 0);       // urgent pointer
        Bytes p = payload_bytes(s.payload.value_or(24));
        seg.insert(seg.end(), p.begin(), p.end());
        put16(seg, 16, ~fold(sum16(seg.data(), seg.size(), pseudo_sum(s.src, s.dst, kTcp, seg.size()))));
    } else if (s.protocol == kUdp) {
        append16(seg, s.sport);
        append16(seg, s.dport);
        append16(seg, 0);  // length
        append16(seg, 0);  // checksum
        Bytes p = payload_bytes(s.payload.value_or(21));
        seg.insert(seg.end(), p.begin(), p.end());
        put16(seg, 4, static_cast<std::uint16_t>(seg.size()));
        if (s.udp_zero_sum_for) {
            // Two payload bytes that make the sum for that address -0.
            put16(seg, 8, 0);
            std::uint16_t partial =
                fold(sum16(seg.data(), seg.size(), pseudo_sum(s.src, *s.udp_zero_sum_for, kUdp, seg.size())));
            put16(seg, 8, static_cast<std::uint16_t>(0xffff - partial));
        }
        if (!s.udp_no_checksum) {
            std::uint16_t c =
                ~fold(sum16(seg.data(), seg.size(), pseudo_sum(s.src, s.dst, kUdp, seg.size())));
            put16(seg, 6, c == 0 ? 0xffff : c);
        }
    } else if (s.protocol == kIcmp) {
        seg = {0, 0, 0, 0, 0x12, 0x34, 0x00, 0x01};  // echo reply, id, seq
        Bytes p = payload_bytes(32);
        seg.insert(seg.end(), p.begin(), p.end());
        put16(seg, 2, ~fold(sum16(seg.data(), seg.size())));
    } else {
        seg = payload_bytes(28);
    }
    return seg;
}

// One frame of the datagram of `s` carrying `ip_payload`.
Bytes ip_frame(const PacketSpec& s, std::uint16_t frag_off, const Bytes& ip_payload) {
    std::size_t ihl = 5 + s.ip_option_words;
    Bytes ip(ihl * 4, 0);
    ip[0] = static_cast<std::uint8_t>(0x40 | ihl);
    put16(ip, 2, static_cast<std::uint16_t>(ip.size() + ip_payload.size()));
    put16(ip, 4, s.ip_id);
    put16(ip, 6, frag_off);
    ip[8] = 64;
    ip[9] = s.protocol;
    std::memcpy(&ip[12], s.src.data(), 4);
    std::memcpy(&ip[16], s.dst.data(), 4);
    if (s.ip_option_words > 0) {
        // Router alert, then no-ops, ended by end-of-options.
        ip[20] = 0x94;
        ip[21] = 4;
        for (std::size_t i = 24; i < ip.size(); ++i) ip[i] = 1;
        ip.back() = 0;
    }
    put16(ip, 10, ~fold(sum16(ip.data(), ip.size())));

    Bytes frame = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    std::uint16_t vid = 100;
    for (std::uint16_t tpid : s.vlan_tpids) {
        append16(frame, tpid);
        append16(frame, vid++);
    }
    append16(frame, 0x0800);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), ip_payload.begin(), ip_payload.end());
    return frame;
}

Bytes build_frame(const PacketSpec& s) {
    Bytes seg = l4_segment(s);
    switch (s.frag) {
        case Frag::none:
            return ip_frame(s, 0x4000, seg);  // DF alone is no fragment
        case Frag::first:
            // MF, offset 0.
            return ip_frame(s, 0x2000, Bytes(seg.begin(), seg.begin() + s.first_fragment_bytes));
        case Frag::later:
            // A later fragment whose data happens to look like an L4 header
            // with the rule's port: it must not be read as one.
            return ip_frame(s, 3, seg);  // offset 24 bytes, last fragment
    }
    return {};
}

// The whole datagram of `s` cut into fragments of `piece` L4 bytes (a
// multiple of 8; the last one takes the rest), in order.
std::vector<Bytes> build_fragments(const PacketSpec& s, std::size_t piece = 40) {
    Bytes seg = l4_segment(s);
    std::vector<Bytes> frames;
    for (std::size_t off = 0; off < seg.size(); off += piece) {
        std::size_t end = std::min(off + piece, seg.size());
        std::uint16_t frag_off = static_cast<std::uint16_t>(off / 8) | (end < seg.size() ? 0x2000 : 0);
        frames.push_back(ip_frame(s, frag_off, Bytes(seg.begin() + off, seg.begin() + end)));
    }
    return frames;
}

// ---------------------------------------------------------------------------
// Independent checksum verification of an IPv4 frame.

void expect_valid_checksums(const Bytes& f, bool udp_zero_allowed) {
    std::size_t off = 12;
    std::uint16_t type = get16(f, off);
    while (type == 0x8100 || type == 0x88a8) {
        off += 4;
        type = get16(f, off);
    }
    off += 2;
    if (type != 0x0800) return;
    std::size_t ihl = (f[off] & 0x0f) * 4u;
    ASSERT_GE(f.size(), off + ihl);
    EXPECT_EQ(fold(sum16(&f[off], ihl)), 0xffff) << "IPv4 header checksum";

    std::uint16_t frag_off = get16(f, off + 6);
    if (frag_off & 0x3fff) return;  // L4 checksum covers the whole datagram
    std::uint8_t proto = f[off + 9];
    Ip4 src, dst;
    std::memcpy(src.data(), &f[off + 12], 4);
    std::memcpy(dst.data(), &f[off + 16], 4);
    std::size_t l4 = off + ihl;
    std::size_t len = get16(f, off + 2) - ihl;
    ASSERT_EQ(f.size(), l4 + len);
    if (proto == kTcp) {
        EXPECT_EQ(fold(sum16(&f[l4], len, pseudo_sum(src, dst, kTcp, len))), 0xffff) << "TCP checksum";
    } else if (proto == kUdp) {
        if (get16(f, l4 + 6) == 0) {
            EXPECT_TRUE(udp_zero_allowed) << "UDP checksum became 0";
        } else {
            EXPECT_EQ(fold(sum16(&f[l4], len, pseudo_sum(src, dst, kUdp, len))), 0xffff) << "UDP checksum";
        }
    } else if (proto == kIcmp) {
        EXPECT_EQ(fold(sum16(&f[l4], len)), 0xffff) << "ICMP checksum";
    }
}

// The datagram a receiver reassembles from the fragments of one (in any
// order; untagged frames without IP options): one unfragmented frame with
// the first fragment's headers, whose L4 checksum can then be verified as a
// whole.
Bytes reassemble(std::vector<Bytes> fragments) {
    constexpr std::size_t ip = 14;
    auto offset = [](const Bytes& f) { return (get16(f, ip + 6) & 0x1fff) * 8u; };
    std::sort(fragments.begin(), fragments.end(),
              [&](const Bytes& a, const Bytes& b) { return offset(a) < offset(b); });
    Bytes frame(fragments[0].begin(), fragments[0].begin() + ip + 20);
    for (const Bytes& f : fragments) {
        EXPECT_EQ(offset(f), frame.size() - ip - 20) << "fragments leave a gap or overlap";
        EXPECT_EQ(0, std::memcmp(&f[ip + 12], &frame[ip + 12], 8)) << "fragments of other addresses";
        frame.insert(frame.end(), f.begin() + ip + 20, f.end());
    }
    put16(frame, ip + 2, static_cast<std::uint16_t>(frame.size() - ip));
    put16(frame, ip + 6, 0);
    put16(frame, ip + 10, 0);
    put16(frame, ip + 10, ~fold(sum16(&frame[ip], 20)));
    return frame;
}

// ---------------------------------------------------------------------------
// The loaded object.

struct MapEntry {
    Ip4 addr;
    std::uint8_t protocol;
    std::uint16_t port;
    Ip4 value;
    std::uint32_t ifindex = kLoopbackIfindex;
};

// The 12 key bytes as the engine writes them: ifindex and port in host
// order, the address in network order, a zero reserved byte.
std::array<std::uint8_t, 12> key_bytes(const MapEntry& e) {
    std::array<std::uint8_t, 12> k{};
    std::memcpy(&k[0], &e.ifindex, 4);
    std::memcpy(&k[4], e.addr.data(), 4);
    k[8] = e.protocol;
    k[9] = 0;
    std::memcpy(&k[10], &e.port, 2);
    return k;
}

class XdpIngress : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tessaro::bpf_test::load_bpf_object(TESSARO_XDP_INGRESS_OBJECT, loaded_);
        prog_fd_ = loaded_.program_fd("xdp_ingress");
        map_fd_ = loaded_.map_fd("ingress_rules");
        frags_fd_ = loaded_.map_fd("ingress_frags");
        hits_fd_ = loaded_.map_fd("ingress_hits");
    }

    void SetUp() override {
        if (!loaded_.skip_reason.empty()) return tessaro::tests::skip_or_fail(loaded_.skip_reason);
        ASSERT_TRUE(loaded_.error.empty()) << loaded_.error;
        ASSERT_GE(prog_fd_, 0);
        ASSERT_GE(map_fd_, 0);
        ASSERT_GE(frags_fd_, 0);
        ASSERT_GE(hits_fd_, 0);
        clear_map(map_fd_);
        clear_map(frags_fd_);
        clear_map(hits_fd_);
    }

    static void clear_map(int fd) {
        std::array<std::uint8_t, 64> key{};
        while (bpf_map_get_next_key(fd, nullptr, key.data()) == 0)
            ASSERT_EQ(bpf_map_delete_elem(fd, key.data()), 0);
    }

    static void add(const std::vector<MapEntry>& entries) {
        for (const MapEntry& e : entries) {
            auto key = key_bytes(e);
            ASSERT_EQ(bpf_map_update_elem(map_fd_, key.data(), e.value.data(), BPF_ANY), 0)
                << std::strerror(errno);
        }
    }

    // Runs one frame received on `ifindex`; returns the frame handed on.
    static Bytes run(const Bytes& in, std::uint32_t ifindex = kLoopbackIfindex) {
        Bytes out(in.size() + 256);
        xdp_md ctx{};
        ctx.data_end = static_cast<std::uint32_t>(in.size());
        ctx.ingress_ifindex = ifindex;
        LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = in.data(), .data_out = out.data(),
                    .data_size_in = static_cast<std::uint32_t>(in.size()),
                    .data_size_out = static_cast<std::uint32_t>(out.size()), .ctx_in = &ctx,
                    .ctx_size_in = sizeof(ctx), .repeat = 1);
        int err = bpf_prog_test_run_opts(prog_fd_, &opts);
        EXPECT_EQ(err, 0) << "test run failed: " << std::strerror(-err);
        EXPECT_EQ(opts.retval, static_cast<std::uint32_t>(XDP_PASS));
        out.resize(opts.data_size_out);
        return out;
    }

    // The hit counters of every key in `ingress_hits`, one {packets, bytes}
    // per possible CPU.
    using Key = std::array<std::uint8_t, 12>;
    struct Hits {
        std::uint64_t packets = 0;
        std::uint64_t bytes = 0;
        bool operator==(const Hits&) const = default;
    };
    static_assert(sizeof(Hits) == 16, "a CPU's hit counts are two u64");
    static std::map<Key, std::vector<Hits>> hits_per_cpu() {
        std::map<Key, std::vector<Hits>> all;
        int cpus = libbpf_num_possible_cpus();
        EXPECT_GT(cpus, 0);
        if (cpus <= 0) return all;
        Key key{}, previous{};
        bool first = true;
        while (bpf_map_get_next_key(hits_fd_, first ? nullptr : previous.data(), key.data()) == 0) {
            std::vector<Hits> values(static_cast<std::size_t>(cpus));
            EXPECT_EQ(bpf_map_lookup_elem(hits_fd_, key.data(), values.data()), 0) << std::strerror(errno);
            all[key] = values;
            previous = key;
            first = false;
        }
        return all;
    }

    // The same, added up over the CPUs, as a reader of the map reports them.
    static std::map<Key, Hits> hits() {
        std::map<Key, Hits> sums;
        for (const auto& [key, values] : hits_per_cpu()) {
            Hits& sum = sums[key];
            for (const Hits& v : values) {
                sum.packets += v.packets;
                sum.bytes += v.bytes;
            }
        }
        return sums;
    }

    static inline tessaro::bpf_test::LoadedObject loaded_;
    static inline int prog_fd_ = -1;
    static inline int map_fd_ = -1;
    static inline int frags_fd_ = -1;
    static inline int hits_fd_ = -1;
};

// ---------------------------------------------------------------------------
// Frames that are rewritten (or left alone) according to the map.

struct RewriteCase {
    const char* name;
    PacketSpec packet;
    std::vector<MapEntry> entries;
    std::optional<Ip4> expect;  // new destination, or nothing: frame unchanged
};

PacketSpec tcp() { return {}; }
PacketSpec udp() {
    PacketSpec s;
    s.protocol = kUdp;
    s.sport = 53;
    return s;
}
PacketSpec icmp() {
    PacketSpec s;
    s.protocol = kIcmp;
    return s;
}
PacketSpec gre() {
    PacketSpec s;
    s.protocol = kGre;
    return s;
}
template <typename F>
PacketSpec with(PacketSpec s, F change) {
    change(s);
    return s;
}

// Entries with all three levels of wildcard, each with its own value.
std::vector<MapEntry> three_levels(std::uint8_t proto, std::uint16_t port) {
    return {{kRuleSource, proto, port, kRewrite},
            {kRuleSource, proto, 0, kRewrite2},
            {kRuleSource, 0, 0, kRewrite3}};
}

const RewriteCase kRewriteCases[] = {
    {"TcpExactPort", tcp(), {{kRuleSource, kTcp, 443, kRewrite}}, kRewrite},
    {"UdpExactPort", udp(), {{kRuleSource, kUdp, 53, kRewrite}}, kRewrite},
    {"UdpWithoutChecksumStaysWithout",
     with(udp(), [](PacketSpec& s) { s.udp_no_checksum = true; }),
     {{kRuleSource, kUdp, 53, kRewrite}},
     kRewrite},
    {"UdpWithoutChecksumStaysWithoutWhenSumIsZero",
     with(udp(), [](PacketSpec& s) {
         s.udp_no_checksum = true;
         s.udp_zero_sum_for = kRewrite;
     }),
     {{kRuleSource, kUdp, 53, kRewrite}},
     kRewrite},
    {"UdpChecksumZeroAfterRewriteIsSentAsFfff",
     with(udp(), [](PacketSpec& s) { s.udp_zero_sum_for = kRewrite; }),
     {{kRuleSource, kUdp, 53, kRewrite}},
     kRewrite},
    {"IcmpNoPseudoHeader", icmp(), {{kRuleSource, kIcmp, 0, kRewrite}}, kRewrite},
    {"GreByAllProtocolsEntry", gre(), {{kRuleSource, 0, 0, kRewrite}}, kRewrite},
    {"TcpByAllProtocolsEntry", tcp(), {{kRuleSource, 0, 0, kRewrite}}, kRewrite},
    {"TcpByAllPortsEntry", tcp(), {{kRuleSource, kTcp, 0, kRewrite}}, kRewrite},

    // Lookup order: exact, then port 0, then protocol 0.
    {"ExactBeatsPortZeroAndAllProtocols", tcp(), three_levels(kTcp, 443), kRewrite},
    {"PortZeroBeatsAllProtocols",
     tcp(),
     {{kRuleSource, kTcp, 0, kRewrite2}, {kRuleSource, 0, 0, kRewrite3}},
     kRewrite2},
    {"OtherPortFallsBackToPortZero", with(tcp(), [](PacketSpec& s) { s.sport = 8443; }),
     three_levels(kTcp, 443), kRewrite2},
    {"UdpExactBeatsWildcards", udp(), three_levels(kUdp, 53), kRewrite},

    // No match.
    {"OtherPortOnly", tcp(), {{kRuleSource, kTcp, 8443, kRewrite}}, std::nullopt},
    {"DestinationPortIsNotTheKey", tcp(), {{kRuleSource, kTcp, 40000, kRewrite}}, std::nullopt},
    {"OtherProtocolOnly", tcp(), {{kRuleSource, kUdp, 443, kRewrite}, {kRuleSource, kUdp, 0, kRewrite}},
     std::nullopt},
    {"OtherAddressOnly", tcp(), {{kUnrelated, 0, 0, kRewrite}}, std::nullopt},
    {"SourceAddressIsNotTheKey", tcp(), {{kRemote, 0, 0, kRewrite}}, std::nullopt},
    {"OtherInterfaceOnly",
     tcp(),
     {{kRuleSource, kTcp, 443, kRewrite, 2}, {kRuleSource, 0, 0, kRewrite, 7}},
     std::nullopt},
    {"EmptyMap", tcp(), {}, std::nullopt},

    // Encapsulation.
    {"Vlan8021Q", with(tcp(), [](PacketSpec& s) { s.vlan_tpids = {0x8100}; }),
     {{kRuleSource, kTcp, 443, kRewrite}}, kRewrite},
    {"Vlan8021AD", with(udp(), [](PacketSpec& s) { s.vlan_tpids = {0x88a8}; }),
     {{kRuleSource, kUdp, 53, kRewrite}}, kRewrite},
    {"DoubleVlan", with(tcp(), [](PacketSpec& s) { s.vlan_tpids = {0x88a8, 0x8100}; }),
     {{kRuleSource, kTcp, 443, kRewrite}}, kRewrite},
    {"DoubleVlanUdp", with(udp(), [](PacketSpec& s) { s.vlan_tpids = {0x8100, 0x8100}; }),
     {{kRuleSource, kUdp, 53, kRewrite}}, kRewrite},
    {"TripleVlanIsNotParsed",
     with(tcp(), [](PacketSpec& s) { s.vlan_tpids = {0x88a8, 0x8100, 0x8100}; }),
     {{kRuleSource, 0, 0, kRewrite}}, std::nullopt},

    // IPv4 options.
    {"IpOptionsOneWord", with(tcp(), [](PacketSpec& s) { s.ip_option_words = 1; }),
     {{kRuleSource, kTcp, 443, kRewrite}}, kRewrite},
    {"IpOptionsFortyBytes",
     with(udp(), [](PacketSpec& s) {
         s.ip_option_words = 10;
         s.vlan_tpids = {0x8100};
     }),
     {{kRuleSource, kUdp, 53, kRewrite}}, kRewrite},

    // A first fragment is matched with its port; a later one, seen alone
    // here, without (the fragment sequences below follow whole datagrams).
    {"FirstTcpFragmentUsesItsPort", with(tcp(), [](PacketSpec& s) { s.frag = Frag::first; }),
     three_levels(kTcp, 443), kRewrite},
    {"FirstTcpFragmentWithWholeHeader",
     with(tcp(), [](PacketSpec& s) {
         s.frag = Frag::first;
         s.first_fragment_bytes = 32;
     }),
     {{kRuleSource, kTcp, 0, kRewrite}}, kRewrite},
    {"FirstTcpFragmentWithoutChecksumField",
     with(tcp(), [](PacketSpec& s) {
         s.frag = Frag::first;
         s.first_fragment_bytes = 8;
     }),
     {{kRuleSource, kTcp, 443, kRewrite}}, kRewrite},
    {"FirstUdpFragment", with(udp(), [](PacketSpec& s) { s.frag = Frag::first; }),
     {{kRuleSource, kUdp, 53, kRewrite}}, kRewrite},
    {"FirstUdpFragmentWithoutChecksum",
     with(udp(), [](PacketSpec& s) {
         s.frag = Frag::first;
         s.udp_no_checksum = true;
     }),
     {{kRuleSource, kUdp, 53, kRewrite}}, kRewrite},
    {"FirstUdpFragmentOtherPortFallsBackToPortZero",
     with(udp(), [](PacketSpec& s) {
         s.frag = Frag::first;
         s.sport = 5353;
     }),
     three_levels(kUdp, 53), kRewrite2},
    {"FirstFragmentOtherPortOnly", with(tcp(), [](PacketSpec& s) { s.frag = Frag::first; }),
     {{kRuleSource, kTcp, 8443, kRewrite}}, std::nullopt},
    {"LaterTcpFragmentAloneUsesPortZero", with(tcp(), [](PacketSpec& s) { s.frag = Frag::later; }),
     three_levels(kTcp, 443), kRewrite2},
    {"LaterUdpFragmentAloneLeavesPayload", with(udp(), [](PacketSpec& s) { s.frag = Frag::later; }),
     {{kRuleSource, kUdp, 53, kRewrite}, {kRuleSource, 0, 0, kRewrite3}}, kRewrite3},
    {"LaterFragmentAloneIgnoresExactPortEntry", with(udp(), [](PacketSpec& s) { s.frag = Frag::later; }),
     {{kRuleSource, kUdp, 53, kRewrite}}, std::nullopt},
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class RewriteTable : public XdpIngress, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewriteTable, FrameHandedOnAsExpected) {
    const RewriteCase& c = GetParam();
    add(c.entries);
    Bytes in = build_frame(c.packet);
    Bytes out = run(in);

    Bytes expected = in;
    if (c.expect) {
        PacketSpec rewritten = c.packet;
        rewritten.dst = *c.expect;
        expected = build_frame(rewritten);
        // A later fragment's data is opaque, and a first fragment too short
        // to hold its L4 checksum keeps the old one: the builder computed
        // those bytes for the whole datagram, so they come from the input.
        std::size_t check = c.packet.protocol == kTcp ? 16 : 6;
        bool keep_l4 = c.packet.frag == Frag::later ||
                       (c.packet.frag == Frag::first && c.packet.first_fragment_bytes < check + 2);
        if (keep_l4) {
            std::size_t l4 = 14 + 4 * c.packet.vlan_tpids.size() + 20 + 4 * c.packet.ip_option_words;
            std::copy(in.begin() + l4, in.end(), expected.begin() + l4);
        }
    }
    EXPECT_EQ(out, expected);
    expect_valid_checksums(out, c.packet.udp_no_checksum);

    // A match counts the frame once against the entry that gave the new
    // destination; a miss counts nothing.
    auto counted = hits();
    if (!c.expect) {
        EXPECT_TRUE(counted.empty()) << "a frame that matched no entry was counted";
        return;
    }
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted.begin()->second, (Hits{1, in.size()}));
    auto matched = std::find_if(c.entries.begin(), c.entries.end(), [&](const MapEntry& e) {
        return key_bytes(e) == counted.begin()->first;
    });
    ASSERT_NE(matched, c.entries.end()) << "counted against a key that is no entry";
    EXPECT_EQ(matched->value, *c.expect) << "counted against another entry than the one that matched";
}

INSTANTIATE_TEST_SUITE_P(XdpIngress, RewriteTable, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Fragments of whole datagrams, sent one after another: every fragment of a
// datagram must reach the same destination, or it never reassembles.

struct Send {
    std::size_t datagram;
    std::size_t fragment;
    std::optional<Ip4> expect;  // new destination, or nothing: unchanged
};

struct SequenceCase {
    const char* name;
    std::vector<MapEntry> entries;
    std::vector<PacketSpec> datagrams;  // each cut into three fragments
    std::vector<Send> sends;
};

constexpr std::uint16_t kServicePort = 9000;

PacketSpec large_udp(std::uint16_t sport = kServicePort, std::uint16_t ip_id = 0x1234, Ip4 src = kRemote) {
    PacketSpec s = udp();
    s.sport = sport;
    s.ip_id = ip_id;
    s.src = src;
    s.payload = 100;  // 108 L4 bytes: fragments of 40, 40 and 28
    return s;
}

PacketSpec large_tcp() {
    PacketSpec s = tcp();
    s.payload = 100;  // 120 L4 bytes: three fragments of 40
    return s;
}

const SequenceCase kSequenceCases[] = {
    {"UdpFirstThenLaterFollowThePortEntry",
     three_levels(kUdp, kServicePort),
     {large_udp()},
     {{0, 0, kRewrite}, {0, 2, kRewrite}, {0, 1, kRewrite}}},
    {"TcpFirstThenLaterFollowThePortEntry",
     three_levels(kTcp, 443),
     {large_tcp()},
     {{0, 0, kRewrite}, {0, 1, kRewrite}, {0, 2, kRewrite}}},
    {"TwoInterleavedDatagramsByIpId",
     {{kRuleSource, kUdp, kServicePort, kRewrite}, {kRuleSource, kUdp, kServicePort + 1, kRewrite2}},
     {large_udp(kServicePort, 0x1234), large_udp(kServicePort + 1, 0x1235)},
     {{0, 0, kRewrite}, {1, 0, kRewrite2}, {1, 1, kRewrite2}, {0, 1, kRewrite},
      {0, 2, kRewrite}, {1, 2, kRewrite2}}},
    {"LaterFragmentBeforeItsFirstPassesUnchanged",
     {{kRuleSource, kUdp, kServicePort, kRewrite}},
     {large_udp()},
     {{0, 1, std::nullopt}, {0, 0, kRewrite}, {0, 2, kRewrite}}},
    {"PortZeroEntryMatchesEveryFragment",
     {{kRuleSource, kUdp, 0, kRewrite2}},
     {large_udp()},
     {{0, 1, kRewrite2}, {0, 0, kRewrite2}, {0, 2, kRewrite2}}},
    {"AllProtocolsEntryMatchesEveryFragment",
     {{kRuleSource, 0, 0, kRewrite3}},
     {large_udp()},
     {{0, 2, kRewrite3}, {0, 0, kRewrite3}, {0, 1, kRewrite3}}},
    {"SameIdFromAnotherSourceNotRewritten",
     {{kRuleSource, kUdp, kServicePort, kRewrite}},
     {large_udp(), large_udp(kServicePort, 0x1234, kRemote2)},
     {{0, 0, kRewrite}, {1, 1, std::nullopt}, {1, 2, std::nullopt}, {0, 1, kRewrite}, {0, 2, kRewrite}}},
    // The IP id comes round again for a datagram from another port, which
    // only the all-ports entry matches: the earlier rewrite is forgotten.
    {"ReusedIdFollowsItsOwnFirstFragment",
     {{kRuleSource, kUdp, kServicePort, kRewrite}, {kRuleSource, kUdp, 0, kRewrite2}},
     {large_udp(kServicePort, 0x1234), large_udp(kServicePort + 1, 0x1234)},
     {{0, 0, kRewrite}, {0, 1, kRewrite}, {0, 2, kRewrite},
      {1, 0, kRewrite2}, {1, 1, kRewrite2}, {1, 2, kRewrite2}}},
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class FragmentSequence : public XdpIngress, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(FragmentSequence, EveryFragmentHandedOnAsExpected) {
    const SequenceCase& c = GetParam();
    add(c.entries);

    std::vector<std::vector<Bytes>> outputs(c.datagrams.size());
    std::vector<std::optional<Ip4>> destinations(c.datagrams.size());
    std::vector<bool> one_destination(c.datagrams.size(), true);
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
        const Send& send = c.sends[i];
        const PacketSpec& datagram = c.datagrams[send.datagram];
        Bytes in = build_fragments(datagram)[send.fragment];
        Bytes expected = in;
        if (send.expect) {
            PacketSpec rewritten = datagram;
            rewritten.dst = *send.expect;
            expected = build_fragments(rewritten)[send.fragment];
        }
        Bytes out = run(in);
        EXPECT_EQ(out, expected) << "send " << i << ": datagram " << send.datagram << ", fragment "
                                 << send.fragment;
        expect_valid_checksums(out, false);

        if (outputs[send.datagram].empty()) destinations[send.datagram] = send.expect;
        one_destination[send.datagram] = one_destination[send.datagram] && destinations[send.datagram] == send.expect;
        outputs[send.datagram].push_back(out);
    }

    // Where every fragment went to one destination, the reassembled
    // datagram's L4 checksum holds for it.
    for (std::size_t d = 0; d < c.datagrams.size(); ++d) {
        if (outputs[d].size() != 3 || !one_destination[d]) continue;
        SCOPED_TRACE("datagram " + std::to_string(d) + " reassembled");
        expect_valid_checksums(reassemble(outputs[d]), false);
    }
}

INSTANTIATE_TEST_SUITE_P(XdpIngress, FragmentSequence, ::testing::ValuesIn(kSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XdpIngress, KeyOfTheReceivingInterfaceMatches) {
    // A second interface with an index other than lo's: a veth pair in a
    // network namespace of this test process's own, gone when it exits.
    if (unshare(CLONE_NEWNET) != 0) {
        return tessaro::tests::skip_or_fail("cannot create a network namespace: " + std::string(std::strerror(errno)));
    }
    ASSERT_EQ(std::system("ip link add xdpt0 type veth peer name xdpt1 && ip link set xdpt0 up && ip link set xdpt1 up"), 0);
    std::uint32_t other = if_nametoindex("xdpt0");
    ASSERT_NE(other, 0u);
    ASSERT_NE(other, kLoopbackIfindex);

    add({{kRuleSource, kTcp, 443, kRewrite, other}, {kRuleSource, kTcp, 443, kRewrite2}});
    Bytes in = build_frame(tcp());
    for (auto [ifindex, rewrite] : {std::pair{other, kRewrite}, std::pair{kLoopbackIfindex, kRewrite2}}) {
        PacketSpec rewritten = tcp();
        rewritten.dst = rewrite;
        EXPECT_EQ(run(in, ifindex), build_frame(rewritten)) << "received on ifindex " << ifindex;
    }
    EXPECT_EQ(run(in, if_nametoindex("xdpt1")), in) << "no entry for the peer";
}

// ---------------------------------------------------------------------------
// Frames that are not IPv4 or are cut short pass untouched, even with a map
// that would match every protocol and port.

struct UntouchedCase {
    const char* name;
    std::function<Bytes()> frame;
};

const UntouchedCase kUntouchedCases[] = {
    {"EthernetHeaderOnly", [] { return cut(build_frame(tcp()), 14); }},
    {"IpHeaderCutShort", [] { return cut(build_frame(tcp()), 14 + 19); }},
    {"IpOptionsCutShort",
     [] { return cut(build_frame(with(icmp(), [](PacketSpec& s) { s.ip_option_words = 2; })), 14 + 26); }},
    {"VlanTagCutShort",
     [] { return cut(build_frame(with(tcp(), [](PacketSpec& s) { s.vlan_tpids = {0x8100}; })), 16); }},
    {"InnerVlanTagCutShort",
     [] {
         return cut(build_frame(with(tcp(), [](PacketSpec& s) { s.vlan_tpids = {0x88a8, 0x8100}; })), 20);
     }},
    {"TcpPortsCutShort", [] { return cut(build_frame(tcp()), 14 + 20 + 3); }},
    {"UdpPortsCutShort", [] { return cut(build_frame(udp()), 14 + 20 + 2); }},
    {"HeaderLengthBelowTwentyBytes", [] { return set_byte(build_frame(tcp()), 14, 0x44); }},
    {"IpVersionSixInIpv4Frame", [] { return set_byte(build_frame(tcp()), 14, 0x65); }},
    {"Ipv6EtherType", [] { return set_byte(build_frame(tcp()), 13, 0xdd) /* 0x08dd */; }},
    {"ArpEtherType", [] { return set_byte(build_frame(tcp()), 13, 0x06); }},
    {"Ipv4InsideUnknownTag",
     [] { return set_byte(build_frame(with(tcp(), [](PacketSpec& s) { s.vlan_tpids = {0x8100}; })), 12, 0x91); }},
};

void PrintTo(const UntouchedCase& c, std::ostream* os) { *os << c.name; }

class UntouchedTable : public XdpIngress, public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(UntouchedTable, FramePassesUnchanged) {
    add({{kRuleSource, kTcp, 443, kRewrite}, {kRuleSource, kUdp, 53, kRewrite}, {kRuleSource, 0, 0, kRewrite}});
    Bytes in = GetParam().frame();
    EXPECT_EQ(run(in), in);
    EXPECT_TRUE(hits().empty()) << "a frame that matched no entry was counted";
}

INSTANTIATE_TEST_SUITE_P(XdpIngress, UntouchedTable, ::testing::ValuesIn(kUntouchedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hit counters: every frame matched by a lookup counts against the key that
// was found (with its port, port 0 or protocol 0); a later fragment that
// follows its first fragment's remembered rewrite does not count.

struct HitCase {
    const char* name;
    std::vector<MapEntry> entries;
    std::vector<Bytes> frames;  // sent in this order
    // For each entry (by index) the frames (by index) that count towards it.
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> counted;
};

PacketSpec udp_from(std::uint16_t sport) {
    PacketSpec s = udp();
    s.sport = sport;
    return s;
}

Bytes fragment(const PacketSpec& s, std::size_t i) { return build_fragments(s)[i]; }

std::vector<HitCase> hit_cases() {
    // Entry 0: the exact form, 1: port 0, 2: protocol 0.
    const std::vector<MapEntry> levels = three_levels(kUdp, kServicePort);
    return {
        {"EachFormCountsItsOwnFrames",
         levels,
         {build_frame(udp_from(kServicePort)), build_frame(udp_from(6000)), build_frame(udp_from(kServicePort)),
          build_frame(gre()), build_frame(tcp())},
         {{0, {0, 2}}, {1, {1}}, {2, {3, 4}}}},
        {"MissesCountNothing",
         {{kUnrelated, 0, 0, kRewrite}, {kRuleSource, kUdp, kServicePort, kRewrite, 7}, {kRuleSource, kTcp, 443, kRewrite}},
         {build_frame(udp_from(kServicePort)), build_frame(udp_from(6000)), fragment(large_udp(), 1),
          cut(build_frame(tcp()), 14 + 20 + 3)},
         {}},
        {"LaterFragmentsFollowingTheFirstDoNotCount",
         levels,
         {fragment(large_udp(), 0), fragment(large_udp(), 1), fragment(large_udp(), 2)},
         {{0, {0}}}},
        {"LaterFragmentBeforeItsFirstCountsTowardsPortZero",
         levels,
         {fragment(large_udp(), 1), fragment(large_udp(), 0), fragment(large_udp(), 2)},
         {{0, {1}}, {1, {0}}}},
        {"FirstFragmentMatchedWithoutItsPort",
         levels,
         {fragment(large_udp(6000), 0), fragment(large_udp(6000), 2), fragment(large_udp(6000), 1)},
         {{1, {0, 1, 2}}}},
        {"FramesAlreadyAtTheRewriteAddressCount",
         {{kRuleSource, kUdp, kServicePort, kRuleSource}},
         {build_frame(udp_from(kServicePort))},
         {{0, {0}}}},
    };
}

void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class HitCounters : public XdpIngress, public ::testing::WithParamInterface<HitCase> {};

TEST_P(HitCounters, CountTowardsTheEntryThatMatched) {
    const HitCase& c = GetParam();
    add(c.entries);
    for (const Bytes& frame : c.frames) run(frame);

    std::map<Key, Hits> expected;
    for (const auto& [entry, frames] : c.counted) {
        Hits& h = expected[key_bytes(c.entries[entry])];
        for (std::size_t f : frames) {
            h.packets += 1;
            h.bytes += c.frames[f].size();
        }
    }
    EXPECT_EQ(hits(), expected);
}

INSTANTIATE_TEST_SUITE_P(XdpIngress, HitCounters, ::testing::ValuesIn(hit_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each CPU counts in its own copy of an entry's counters; a CPU's first hit
// on a key another CPU created starts from zero.
TEST_F(XdpIngress, HitsAreCountedPerCpu) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    ASSERT_FALSE(cpus.empty());
    auto on_cpu = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof(one), &one) == 0;
    };

    add({{kRuleSource, kTcp, 443, kRewrite}});
    Bytes in = build_frame(tcp());
    std::vector<std::uint64_t> runs_on = {3, 2};
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        ASSERT_TRUE(on_cpu(cpus[i])) << "cannot move to CPU " << cpus[i];
        for (std::uint64_t n = 0; n < runs_on[i]; ++n) run(in);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);

    auto counted = hits_per_cpu();
    ASSERT_EQ(counted.size(), 1u);
    const std::vector<Hits>& per_cpu = counted.begin()->second;
    for (std::size_t cpu = 0; cpu < per_cpu.size(); ++cpu) {
        auto used = std::find(cpus.begin(), cpus.end(), static_cast<int>(cpu));
        std::uint64_t n = used == cpus.end() ? 0 : runs_on[static_cast<std::size_t>(used - cpus.begin())];
        EXPECT_EQ(per_cpu[cpu], (Hits{n, n * in.size()})) << "CPU " << cpu;
    }
}

// ---------------------------------------------------------------------------
// The object's shape, as the engine relies on it.  Needs no BPF rights.

TEST(XdpIngressObject, DefinesTheMapsAndOneXdpProgram) {
    bpf_object* obj = bpf_object__open_file(TESSARO_XDP_INGRESS_OBJECT, nullptr);
    ASSERT_NE(obj, nullptr) << "cannot open " << TESSARO_XDP_INGRESS_OBJECT;

    const bpf_map* map = bpf_object__find_map_by_name(obj, "ingress_rules");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(bpf_map__type(map), BPF_MAP_TYPE_HASH);
    EXPECT_EQ(bpf_map__key_size(map), 12u);
    EXPECT_EQ(bpf_map__value_size(map), 4u);
    EXPECT_GE(bpf_map__max_entries(map), 1u << 20);
    EXPECT_TRUE(bpf_map__map_flags(map) & BPF_F_NO_PREALLOC);
    EXPECT_NE(bpf_map__btf_key_type_id(map), 0u) << "key carries no BTF type";

    const bpf_map* frags = bpf_object__find_map_by_name(obj, "ingress_frags");
    ASSERT_NE(frags, nullptr);
    EXPECT_EQ(bpf_map__type(frags), BPF_MAP_TYPE_LRU_HASH);
    EXPECT_EQ(bpf_map__key_size(frags), 16u);
    EXPECT_EQ(bpf_map__value_size(frags), 4u);

    // The hit counters: keyed like the rules, room for every rule entry,
    // per-CPU {packets, bytes}.
    const bpf_map* hits = bpf_object__find_map_by_name(obj, "ingress_hits");
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(bpf_map__type(hits), BPF_MAP_TYPE_PERCPU_HASH);
    EXPECT_EQ(bpf_map__key_size(hits), 12u);
    EXPECT_EQ(bpf_map__value_size(hits), 16u);
    EXPECT_EQ(bpf_map__max_entries(hits), bpf_map__max_entries(map));
    EXPECT_TRUE(bpf_map__map_flags(hits) & BPF_F_NO_PREALLOC);

    EXPECT_EQ(program_shapes(obj), (std::vector<ProgramShape>{{BPF_PROG_TYPE_XDP, "xdp", "xdp_ingress"}}));
    bpf_object__close(obj);
}

}  // namespace
