// SPDX-License-Identifier: GPL-2.0
//
// Test-only XDP program that passes every packet on.  Attached to a veth
// receiver on kernels before 5.13, where veth runs NAPI, and with it GRO,
// only while an XDP program is attached.

#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

SEC("xdp")
int pass_all(struct xdp_md *ctx)
{
    (void)ctx;
    return XDP_PASS;
}

char LICENSE[] SEC("license") = "GPL";
