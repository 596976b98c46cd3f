// SPDX-License-Identifier: GPL-2.0
//
// Packet helpers shared by the engine's BPF programs: IPv4 header constants
// and one's-complement checksum arithmetic.
//
// One's-complement sums do not depend on byte order (RFC 1071, 2.(B)): the
// helpers add 16-bit words exactly as they lie in the packet, and a result
// stored back the same way is correct on the wire.

#ifndef TESSARO_PACKET_HELPERS_H
#define TESSARO_PACKET_HELPERS_H

#include <linux/types.h>

#include <bpf/bpf_helpers.h>

// The fragment bits of the IPv4 frag_off field (host byte order).
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

// Folds a 32-bit sum of 16-bit words into 16 bits, end-around carry
// included.  Twice is enough for any sum of fewer than 65536 words.
static __always_inline __u16 csum_fold(__u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (__u16)sum;
}

// Adds both 16-bit halves of a 32-bit word as it lies in memory.
static __always_inline __u32 csum_add_word(__u32 sum, __u32 word)
{
    return sum + (word & 0xffff) + (word >> 16);
}

// Incremental checksum update for a changed 32-bit word (RFC 1624, eqn. 3):
// HC' = ~(~HC + ~m + m'), with the stored (network order) values as they are.
static __always_inline __u16 csum_replace4(__u16 check, __be32 from, __be32 to)
{
    __u32 sum = (__u16)~check;

    sum = csum_add_word(sum, ~from);
    sum = csum_add_word(sum, to);
    return (__u16)~csum_fold(sum);
}

#endif
