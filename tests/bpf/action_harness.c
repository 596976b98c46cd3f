// SPDX-License-Identifier: GPL-2.0
//
// Test-only tc actions around the engine's egress checksum action, for
// BPF_PROG_TEST_RUN (built, never installed):
//
//   do_nothing                 passes every packet on: the baseline of the
//                              benchmark
//   as_checksum_unnecessary    marks the packet as already checked, as GRO
//                              does for frag lists, then tail-calls the
//                              action in slot 0 of `action_under_test`; a
//                              test run cannot set that mark any other way

#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <linux/types.h>

#include <bpf/bpf_helpers.h>

struct {
    __uint(type, BPF_MAP_TYPE_PROG_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} action_under_test SEC(".maps");

// Returned when the tail call does not happen; no action returns it.
#define HARNESS_TAIL_CALL_FAILED 0x7e57

SEC("action")
int do_nothing(struct __sk_buff *skb)
{
    (void)skb;
    return TC_ACT_PIPE;
}

SEC("action")
int as_checksum_unnecessary(struct __sk_buff *skb)
{
    bpf_csum_level(skb, BPF_CSUM_LEVEL_INC);
    bpf_tail_call(skb, &action_under_test, 0);
    return HARNESS_TAIL_CALL_FAILED;
}

char _license[] SEC("license") = "GPL";
