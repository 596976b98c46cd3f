// SPDX-License-Identifier: GPL-2.0
//
// Ingress half of the per-rule address rewrite.
//
// The egress filters make a host's packets to a rule's destination leave with
// the rule's source address.  Replies therefore come back addressed to that
// source address; this program puts the rule's rewrite address back into
// their IPv4 destination, so the local socket that sent the original packet
// receives them.
//
// The rules live in the hash map `ingress_rules`, filled by the engine with
// `bpftool map update`.  Key: receiving interface index, the address the
// packet is sent to, the IP protocol (0 = every protocol) and the remote
// service port, i.e. the L4 source port of the reply (0 = every port).
// Value: the address that replaces the destination.
//
// Only the first fragment of a fragmented datagram carries the port.  When
// the entry for its port matches, the rewrite is remembered in
// `ingress_frags` under the datagram's identity, and the later fragments take
// it from there: all fragments must reach the same destination to be
// reassembled.  A later fragment with no remembered rewrite (its first
// fragment matched no entry for its port, or has not arrived yet) is matched
// without a port.
//
// Every packet is passed on.  Nothing is dropped, redirected or resized;
// packets this program does not understand are left untouched.

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <linux/types.h>
#include <stddef.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "packet_helpers.h"

#ifndef ETH_P_8021Q
#define ETH_P_8021Q 0x8100
#endif
#ifndef ETH_P_8021AD
#define ETH_P_8021AD 0x88A8
#endif

// At most this many VLAN tags are skipped (a customer tag inside a service
// tag).
#define VLAN_MAX_DEPTH 2

// Byte layout is fixed by the engine: 12 bytes, no padding.
struct ingress_key {
    __u32 ifindex;   // host byte order
    __be32 addr;     // network byte order
    __u8 protocol;   // 0 = every protocol
    __u8 reserved;   // always 0
    __u16 port;      // host byte order, 0 = every port
};

_Static_assert(sizeof(struct ingress_key) == 12, "ingress key must be 12 bytes");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 20);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, struct ingress_key);
    __type(value, __be32);
} ingress_rules SEC(".maps");

// The identity of a fragmented datagram as the receiving host reassembles
// it: source, destination, IP identification and protocol, per interface.
struct datagram_key {
    __u32 ifindex;   // host byte order
    __be32 saddr;    // network byte order
    __be32 daddr;    // network byte order, as received
    __be16 id;       // network byte order
    __u8 protocol;
    __u8 reserved;   // always 0
};

_Static_assert(sizeof(struct datagram_key) == 16, "datagram key must be 16 bytes");

// Rewrite decisions of first fragments, for the later fragments of the same
// datagram.  Sized for a few thousand datagrams in reassembly at once; the
// least recently used decisions make room for new ones.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 4096);
    __type(key, struct datagram_key);
    __type(value, __be32);
} ingress_frags SEC(".maps");

// ---------------------------------------------------------------------------
// Header parsing.  Each helper checks that its header lies inside the packet,
// advances the cursor past it and returns the next protocol (or -1).

struct hdr_cursor {
    void *pos;
};

struct vlan_hdr {
    __be16 h_vlan_TCI;
    __be16 h_vlan_encapsulated_proto;
};

static __always_inline int proto_is_vlan(__u16 h_proto)
{
    return h_proto == bpf_htons(ETH_P_8021Q) || h_proto == bpf_htons(ETH_P_8021AD);
}

// Returns the EtherType after the Ethernet header and up to VLAN_MAX_DEPTH
// VLAN tags (network byte order), or -1 when a header is cut short.
static __always_inline int parse_ethhdr_vlan(struct hdr_cursor *nh, void *data_end)
{
    struct ethhdr *eth = nh->pos;
    struct vlan_hdr *vlh;
    __u16 h_proto;
    int i;

    if ((void *)(eth + 1) > data_end)
        return -1;
    nh->pos = eth + 1;
    h_proto = eth->h_proto;

    vlh = nh->pos;
#pragma unroll
    for (i = 0; i < VLAN_MAX_DEPTH; i++) {
        if (!proto_is_vlan(h_proto))
            break;
        if ((void *)(vlh + 1) > data_end)
            return -1;
        h_proto = vlh->h_vlan_encapsulated_proto;
        vlh++;
    }
    nh->pos = vlh;
    return h_proto;
}

// Returns the IP protocol, or -1 for a header that is not IPv4, is shorter
// than 20 bytes by its IHL, or does not fit (options included).
static __always_inline int parse_iphdr(struct hdr_cursor *nh, void *data_end,
                                       struct iphdr **iphdr)
{
    struct iphdr *iph = nh->pos;
    int hdrsize;

    if ((void *)(iph + 1) > data_end)
        return -1;
    if (iph->version != 4)
        return -1;
    hdrsize = iph->ihl * 4;
    if (hdrsize < (int)sizeof(*iph))
        return -1;
    if (nh->pos + hdrsize > data_end)
        return -1;

    nh->pos += hdrsize;
    *iphdr = iph;
    return iph->protocol;
}

// The remote service port: the L4 source port of TCP and UDP, in host byte
// order.  Both headers start with the source port.  Returns -1 when the
// ports are cut short.
static __always_inline int parse_l4_source_port(struct hdr_cursor *nh, void *data_end)
{
    __be16 *ports = nh->pos;

    if ((void *)(ports + 2) > data_end)
        return -1;
    return bpf_ntohs(ports[0]);
}

// ---------------------------------------------------------------------------

static __always_inline __be32 *lookup_rewrite(struct ingress_key *key)
{
    __be32 *value = bpf_map_lookup_elem(&ingress_rules, key);

    if (value)
        return value;
    if (key->port != 0) {
        key->port = 0;
        value = bpf_map_lookup_elem(&ingress_rules, key);
        if (value)
            return value;
    }
    if (key->protocol != 0) {
        key->protocol = 0;
        key->port = 0;
        value = bpf_map_lookup_elem(&ingress_rules, key);
    }
    return value;
}

static __always_inline struct datagram_key datagram_key_of(__u32 ifindex, const struct iphdr *iph)
{
    struct datagram_key key = {
        .ifindex = ifindex,
        .saddr = iph->saddr,
        .daddr = iph->daddr,
        .id = iph->id,
        .protocol = iph->protocol,
        .reserved = 0,
    };
    return key;
}

// A first fragment's decision, for the later fragments of its datagram:
// `by_port` is the rewrite of the entry for its port, or NULL when no such
// entry matched.  Only a match by port needs remembering: a later fragment
// matched without a port finds a port-0 or protocol-0 entry by itself, and
// misses where its first fragment missed.  Such a first fragment clears a
// decision left by an earlier datagram with the same identity.
static __always_inline void remember_first_fragment(__u32 ifindex, const struct iphdr *iph,
                                                    const __be32 *by_port)
{
    struct datagram_key key = datagram_key_of(ifindex, iph);

    if (by_port)
        bpf_map_update_elem(&ingress_frags, &key, by_port, BPF_ANY);
    else if (bpf_map_lookup_elem(&ingress_frags, &key))
        bpf_map_delete_elem(&ingress_frags, &key);
}

// A later fragment follows its first fragment's decision; without one it is
// matched without a port (`key` holds port 0).
static __always_inline __be32 *lookup_later_fragment(__u32 ifindex, const struct iphdr *iph,
                                                     struct ingress_key *key)
{
    struct datagram_key datagram = datagram_key_of(ifindex, iph);
    __be32 *value = bpf_map_lookup_elem(&ingress_frags, &datagram);

    if (value)
        return value;
    return lookup_rewrite(key);
}

// Rewrites the L4 checksum at `offset` bytes into the L4 header, if the field
// lies inside the packet.
static __always_inline void update_l4_check(void *l4, void *data_end, int offset, int zero_means_none,
                                            __be32 from, __be32 to)
{
    __u16 *check = l4 + offset;
    __u16 updated;

    if ((void *)(check + 1) > data_end)
        return;
    if (zero_means_none && *check == 0)
        return;
    updated = csum_replace4(*check, from, to);
    if (zero_means_none && updated == 0)
        updated = 0xffff;
    *check = updated;
}

// Puts `to` into the IPv4 destination and updates the header checksum.
static __always_inline void rewrite_destination(struct iphdr *iph, __be32 to)
{
    __be32 from = iph->daddr;

    iph->daddr = to;
    iph->check = csum_replace4(iph->check, from, to);
}

SEC("xdp")
int xdp_ingress(struct xdp_md *ctx)
{
    void *data_end = (void *)(long)ctx->data_end;
    void *data = (void *)(long)ctx->data;
    struct hdr_cursor nh = { .pos = data };
    struct ingress_key key = {};
    struct iphdr *iph;
    __be32 *rewrite;
    __be32 old_daddr, new_daddr;
    int eth_type, ip_proto, port = 0;

    eth_type = parse_ethhdr_vlan(&nh, data_end);
    if (eth_type != bpf_htons(ETH_P_IP))
        return XDP_PASS;

    ip_proto = parse_iphdr(&nh, data_end, &iph);
    if (ip_proto < 0)
        return XDP_PASS;

    key.ifindex = ctx->ingress_ifindex;
    key.addr = iph->daddr;
    key.protocol = (__u8)ip_proto;
    key.reserved = 0;
    key.port = 0;

    // A later fragment holds no L4 header, so nothing beyond the IP header
    // is read or changed; the L4 checksum travels in the first fragment.
    if (iph->frag_off & bpf_htons(IP_OFFSET)) {
        rewrite = lookup_later_fragment(key.ifindex, iph, &key);
        if (rewrite && *rewrite != iph->daddr)
            rewrite_destination(iph, *rewrite);
        return XDP_PASS;
    }

    // Unfragmented packets and first fragments carry the L4 header.
    if (ip_proto == IPPROTO_TCP || ip_proto == IPPROTO_UDP) {
        port = parse_l4_source_port(&nh, data_end);
        if (port < 0)
            return XDP_PASS;
        key.port = (__u16)port;
    }

    rewrite = lookup_rewrite(&key);
    // A first fragment with a port: the lookup left that port in the key
    // only when the entry for it matched.
    if ((iph->frag_off & bpf_htons(IP_MF)) && port != 0)
        remember_first_fragment(key.ifindex, iph, key.port != 0 ? rewrite : NULL);
    if (!rewrite)
        return XDP_PASS;

    old_daddr = iph->daddr;
    new_daddr = *rewrite;
    if (old_daddr == new_daddr)
        return XDP_PASS;

    rewrite_destination(iph, new_daddr);

    // The TCP and UDP checksums cover a pseudo-header holding the
    // destination address (of the whole datagram, for a first fragment);
    // ICMP and the rest have none.
    if (ip_proto == IPPROTO_TCP)
        update_l4_check(nh.pos, data_end, offsetof(struct tcphdr, check), 0, old_daddr, new_daddr);
    else if (ip_proto == IPPROTO_UDP)
        update_l4_check(nh.pos, data_end, offsetof(struct udphdr, check), 1, old_daddr, new_daddr);

    return XDP_PASS;
}

char _license[] SEC("license") = "GPL";
