#!/bin/bash
# Real-kernel check of the XDP ingress object: replies addressed to a rule's
# source address are rewritten to the rule's rewrite address and delivered
# to sockets bound to that address.
#
#   veth_delivery.sh OBJECT
#
# Two network namespaces joined by a veth pair:
#   peer (tx0 10.203.77.2)  --->  host (rx0 10.203.77.1, XDP in driver mode)
# The peer sends to 192.0.2.10, which the host does not own (forwarding is
# off in a fresh namespace, so such packets die there). The program is
# loaded, pinned and attached with bpftool exactly as the engine does it,
# and one map entry per flow turns 192.0.2.10 into 10.203.77.1. The sender
# has checksum offload off, so the host's kernel checks every checksum and
# delivery proves the rewritten ones.
#
# Runs in mount and network namespaces of its own with a BPF filesystem of
# its own (tests/kernel/lib.sh); touches nothing of the host. Exit 0 pass,
# 1 fail, 77 skip (see tests/support/skip.sh).
# shellcheck source-path=SCRIPTDIR
set -u

obj=${1:?usage: veth_delivery.sh OBJECT}
here=$(cd "$(dirname "$0")" && pwd)
peer_py=$here/veth_peer.py
# shellcheck source=../support/skip.sh
. "$here/../support/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces, bpffs and XDP"
for tool in ip bpftool nsenter unshare ethtool mount od python3; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
done
unshare -m -n --propagation private true 2> /dev/null || skip "cannot create mount and network namespaces"

# shellcheck source=../kernel/lib.sh
. "$here/../kernel/lib.sh"
private_mounts "$@"
test_begin veth-delivery
[ -r "$obj" ] || die "no object at $obj"
rx=veth-delivery-host-$$
tx=veth-delivery-peer-$$
pin=/sys/fs/bpf/veth-delivery
prog=$pin/xdp_ingress_prog
map=$pin/maps/ingress_rules

host_addr=10.203.77.1     # the rewrite address
peer_addr=10.203.77.2
rule_source=192.0.2.10    # the rule's source address: replies arrive for it
raw_source=10.203.78.9    # the hand-made TCP peer, not owned by any host

netns_add "$rx" "$tx"
veth "$rx" rx0 "$host_addr/24" "$tx" tx0 "$peer_addr/24"
ip -n "$tx" route add "$rule_source/32" via "$host_addr"
ip -n "$rx" route add 10.203.78.0/24 via "$peer_addr"
offload_off "$tx" tx0

mkdir -p "$pin"
bpftool prog load "$obj" "$prog" type xdp pinmaps "$pin/maps" || die "bpftool prog load refused the object"
[ -e "$map" ] || die "the load did not pin $map"
ifindex=$(ifindex_of "$rx" rx0)
[ -n "$ifindex" ] || die "no ifindex for rx0"

add_entry() {  # protocol port: the rule's entry for that flow, to the rewrite address
    local key value
    read -r -a key <<< "$(map_key "$ifindex" "$rule_source" "$1" "$2")"
    read -r -a value <<< "$(address_hex "$host_addr")"
    bpftool map update pinned "$map" key hex "${key[@]}" value hex "${value[@]}" any || die "bpftool map update failed"
}

in_ns "$rx" bpftool net attach xdpdrv pinned "$prog" dev rx0 overwrite || die "native XDP attach on rx0 failed"
in_ns "$rx" ip -d link show dev rx0 | grep -q xdp || die "rx0 shows no XDP program"

# receiver NAME ARGS...: veth_peer.py in the host namespace, its lines in
# $work/NAME.
receiver() {
    local name=$1
    shift
    bg_start "$rx" "$name" "$py" "$peer_py" "$@" || die "the receiver $name did not start"
}
send() { in_ns "$tx" "$py" "$peer_py" udp-send "$peer_addr" "$@"; }

# UDP without a matching entry: not delivered (the control), then with the
# entry for its source port: delivered to the socket on the rewrite address
# (and once that one is in, the first has been handled).
receiver udp udp-recv "$host_addr" 40000 "$bg_limit"
send 5353 "$rule_source" 40000 before-entry
add_entry 17 5353
# The object's BTF names the key fields, so a dump is readable.
bpftool map dump pinned "$map" > "$work/dump"
expect_line dump '"port": 5353' "map dump shows the named key fields"
send 5353 "$rule_source" 40000 after-entry
expect_line udp "^udp $peer_addr 5353 after-entry$" "UDP to $rule_source:40000 from port 5353 reaches $host_addr"
expect_no_line udp before-entry "no datagram was delivered before the entry existed"

# Fragmented UDP through a port entry: 4000-byte replies from port 9000
# leave the peer as three fragments at MTU 1500, and only the first carries
# the port. Every fragment must reach the rewrite address, or the datagram
# never reassembles there. (Before the all-ports entry below exists, which
# would match every fragment without a port.)
add_entry 17 9000
receiver frag udp-recv "$host_addr" 40003 "$bg_limit"
for i in 1 2 3 4 5; do
    send 9000 "$rule_source" 40003 "fragmented-$i" 4000
done
poll_until "$arrival_limit" has_lines frag "^udp $peer_addr 9000 fragmented-[1-5] 4000\$" 5 || true
delivered=$(lines_in frag "^udp $peer_addr 9000 fragmented-[1-5] 4000\$")
# The host's IP counters show that they did arrive in fragments.
reassembled=$(snmp_counter "$rx" Ip ReasmOKs)
echo "fragmented UDP replies delivered: $delivered of 5 (datagrams reassembled: $reassembled)"
if [ "$delivered" = 5 ] && [ "${reassembled:-0}" -ge 5 ]; then
    pass "4000-byte UDP from port 9000 reaches $host_addr, 5 of 5"
else
    fail "4000-byte UDP from port 9000 reaches $host_addr, $delivered of 5: $(tr '\n' ' ' < "$work/frag")"
fi

# UDP on another source port falls back to an all-ports entry.
add_entry 17 0
receiver udp0 udp-recv "$host_addr" 40002 "$bg_limit"
send 6000 "$rule_source" 40002 any-port
expect_line udp0 "^udp $peer_addr 6000 any-port$" "UDP from port 6000 via the all-ports entry"

# TCP: a hand-made connection from port 8443; the listener on the rewrite
# address answers the SYN and accepts the data segment.
add_entry 6 8443
receiver tcp tcp-accept "$host_addr" 40001 "$bg_limit"
in_ns "$tx" "$py" "$peer_py" tcp-raw tx0 "$raw_source" 8443 "$rule_source" 40001 hello-tcp 30 > "$work/tcpraw" 2>&1
expect_line tcpraw "^synack $host_addr 40001$" "TCP SYN to $rule_source:40001 answered by $host_addr"
expect_line tcp "^tcp $raw_source 8443 hello-tcp$" "TCP data from port 8443 accepted on $host_addr:40001"
bg_stop

# The hit counters in ingress_hits: the datagram sent before its entry
# existed counted nothing; of the fragmented replies only the first
# fragments counted (the later ones follow them).
check_hits() {  # description protocol port packets minimum-bytes
    local packets bytes
    read -r packets bytes <<< "$(map_hits "$pin/maps/ingress_hits" "$ifindex" "$rule_source" "$2" "$3")"
    if [ "${packets:-}" = "$4" ] && [ "${bytes:-0}" -ge "$5" ]; then
        pass "$1: $packets packets, $bytes bytes"
    else
        fail "$1: want $4 packets and at least $5 bytes, got '${packets:-} ${bytes:-}'"
    fi
}
check_hits "hits of the UDP entry for port 5353" 17 5353 1 1
check_hits "hits of the UDP entry for port 9000, first fragments" 17 9000 5 $((5 * 1500))
check_hits "hits of the all-ports UDP entry" 17 0 1 1

in_ns "$rx" bpftool net detach xdpdrv dev rx0
finish "XDP delivery over veth"
