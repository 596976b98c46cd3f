// SPDX-License-Identifier: GPL-2.0
//
// Egress checksum action for segmentation-offload super-packets.
//
// Each egress filter rewrites the IPv4 source address (`pedit`), runs this
// action, then fixes the checksums (`csum ip and tcp and udp`).  That order
// is right for ordinary packets, but the egress hook also sees TCP
// segmentation-offload and UDP_SEGMENT super-packets, and GRO-aggregated
// forwarded traffic, whatever the device's offload settings.  Their L4
// checksum field does not hold a checksum but a seed, the folded
// pseudo-header sum, from which the device or the software segmenter
// completes the checksum of every segment.  `csum` skips TCP super-packets,
// so every segment would leave with a checksum for the old source address;
// and it completes a UDP super-packet as one datagram, which the kernel then
// refuses to transmit.
//
// For a super-packet it can place, this action recomputes the IPv4 header
// checksum and writes the seed the stack writes itself, for the new source
// address, and ends the chain with TC_ACT_OK: the verdict `csum` would have
// given, with the packet still waiting for its segments' checksums.  Every
// other packet goes on to `csum` with TC_ACT_PIPE.  It returns nothing else:
// any other value would let classification go on to the next filter.
//
// The engine loads the object once per run, pins the program and names the
// pin in every filter (`bpf object-pinned <pin>`).

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <linux/types.h>
#include <stddef.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "packet_helpers.h"

#define IPV4_MAX_OPTION_WORDS 10

// Whether the 20 bytes at `candidate` are those of `iph`, compared a
// 16-bit word at a time (the candidate after an Ethernet header is only
// 2-byte aligned).
static __always_inline int same_ipv4_header(const __u16 *candidate, const struct iphdr *iph)
{
    const __u16 *words = (const __u16 *)iph;
    int i;

#pragma unroll
    for (i = 0; i < (int)(sizeof(*iph) / sizeof(__u16)); i++)
        if (candidate[i] != words[i])
            return 0;
    return 1;
}

// The offset of the IPv4 header from the start of the packet as this hook
// sees it (where bpf_skb_load_bytes and bpf_skb_store_bytes count from), or
// -1.  Ethernet devices put the header after 14 bytes, devices without a
// link-layer header (tun, wireguard) at once.  Neither is assumed: the
// kernel's own network-header position is read, and an offset is taken only
// when the bytes there are that header and the bytes at the other candidate
// are not.  One read covers both candidates; a super-packet too short for it
// (a UDP one of a few bytes on a device without a link-layer header) is left
// to `csum`.
static __always_inline int locate_ipv4_header(struct __sk_buff *skb, struct iphdr *iph)
{
    __u16 head[(ETH_HLEN + sizeof(struct iphdr)) / sizeof(__u16)];
    int after_ethernet, at_start;

    if (bpf_skb_load_bytes_relative(skb, 0, iph, sizeof(*iph), BPF_HDR_START_NET))
        return -1;
    if (bpf_skb_load_bytes(skb, 0, head, sizeof(head)))
        return -1;
    after_ethernet = same_ipv4_header(head + ETH_HLEN / sizeof(__u16), iph);
    at_start = same_ipv4_header(head, iph);
    if (after_ethernet == at_start)
        return -1;
    return after_ethernet ? ETH_HLEN : 0;
}

// The IPv4 header checksum over the fixed header (with its checksum field
// taken as zero) and `option_words` words of options read from the packet.
// Options are rare: they are read a word at a time, which keeps every read
// of a constant size for the verifier.
static __always_inline int ipv4_header_check(struct __sk_buff *skb, int offset, struct iphdr iph,
                                             __u32 option_words, __u16 *check)
{
    const __u32 *words = (const __u32 *)&iph;
    __u32 sum = 0;
    int i;

    iph.check = 0;
#pragma unroll
    for (i = 0; i < 5; i++)
        sum = csum_add_word(sum, words[i]);
#pragma unroll
    for (i = 0; i < IPV4_MAX_OPTION_WORDS; i++) {
        __u32 option = 0;

        if ((__u32)i >= option_words)
            break;
        if (bpf_skb_load_bytes(skb, offset + sizeof(iph) + i * sizeof(option), &option, sizeof(option)))
            return -1;
        sum = csum_add_word(sum, option);
    }
    *check = (__u16)~csum_fold(sum);
    return 0;
}

// The seed the stack writes into the L4 checksum field of a packet whose
// checksum is left to the segmenter: the folded pseudo-header sum, not
// inverted.  The length is the L4 length of the whole super-packet (the
// IPv4 total length says nothing for packets above 64 KiB), added as a
// 32-bit quantity the way the segmenter takes it back out.
static __always_inline __u16 pseudo_header_seed(const struct iphdr *iph, __u32 l4_len)
{
    __u32 sum = 0;

    sum = csum_add_word(sum, iph->saddr);
    sum = csum_add_word(sum, iph->daddr);
    sum += bpf_htons((__u16)iph->protocol);
    sum += bpf_htons((__u16)(l4_len >> 16));
    sum += bpf_htons((__u16)(l4_len & 0xffff));
    return csum_fold(sum);
}

SEC("action")
int egress_csum(struct __sk_buff *skb)
{
    struct iphdr iph;
    __u32 ihl_bytes, l4_offset, l4_len, check_offset, l4_min;
    __u16 l4_check, ip_check, seed;
    int offset;

    if (skb->gso_size == 0)
        return TC_ACT_PIPE;
    if (skb->protocol != bpf_htons(ETH_P_IP))
        return TC_ACT_PIPE;
    // A packet already marked as checked carries finished checksums (GRO
    // frag lists keep every original datagram): there is no seed to fix.
    if (bpf_csum_level(skb, BPF_CSUM_LEVEL_QUERY) >= 0)
        return TC_ACT_PIPE;

    offset = locate_ipv4_header(skb, &iph);
    if (offset < 0)
        return TC_ACT_PIPE;
    if (iph.version != 4 || iph.ihl < 5)
        return TC_ACT_PIPE;
    if (iph.frag_off & bpf_htons(IP_MF | IP_OFFSET))
        return TC_ACT_PIPE;

    if (iph.protocol == IPPROTO_TCP) {
        check_offset = offsetof(struct tcphdr, check);
        l4_min = sizeof(struct tcphdr);
    } else if (iph.protocol == IPPROTO_UDP) {
        check_offset = offsetof(struct udphdr, check);
        l4_min = sizeof(struct udphdr);
    } else {
        return TC_ACT_PIPE;
    }

    ihl_bytes = iph.ihl * 4;
    l4_offset = offset + ihl_bytes;
    if (skb->len < l4_offset + l4_min)
        return TC_ACT_PIPE;
    l4_len = skb->len - l4_offset;
    if (bpf_skb_load_bytes(skb, l4_offset + check_offset, &l4_check, sizeof(l4_check)))
        return TC_ACT_PIPE;
    // A UDP checksum of 0 means none; `csum` leaves such datagrams alone.
    if (iph.protocol == IPPROTO_UDP && l4_check == 0)
        return TC_ACT_PIPE;
    if (ipv4_header_check(skb, offset, iph, iph.ihl - 5, &ip_check))
        return TC_ACT_PIPE;
    seed = pseudo_header_seed(&iph, l4_len);

    // The seed first: should the second write fail, `csum` still fixes the
    // IPv4 header and skips the TCP seed that is already right.
    if (bpf_skb_store_bytes(skb, l4_offset + check_offset, &seed, sizeof(seed), 0))
        return TC_ACT_PIPE;
    if (bpf_skb_store_bytes(skb, offset + offsetof(struct iphdr, check), &ip_check, sizeof(ip_check), 0))
        return TC_ACT_PIPE;
    return TC_ACT_OK;
}

char _license[] SEC("license") = "GPL";
