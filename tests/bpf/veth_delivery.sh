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
# Runs inside a private mount namespace with its own bpffs; touches nothing
# of the host. Exit 0 pass, 1 fail, 77 skip (see tests/support/skip.sh).
set -u

obj=${1:?usage: veth_delivery.sh OBJECT}
here=$(cd "$(dirname "$0")" && pwd)
peer="$here/veth_peer.py"
# Debian's interpreter when present: it starts much faster than wrappers
# that may come first in PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || python=

. "$here/../support/skip.sh"
fail() { echo "FAIL: $*"; exit 1; }

if [ -z "${TESSARO_XDPT_MNTNS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces, bpffs and XDP"
    for tool in ip bpftool nsenter unshare ethtool mount od; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    [ -n "$python" ] || skip "python3 is not installed"
    [ -r "$obj" ] || fail "no object at $obj"
    unshare -m --propagation private true 2>/dev/null || skip "cannot create a mount namespace"
    exec unshare -m --propagation private env TESSARO_XDPT_MNTNS=1 bash ${TESSARO_XDPT_BASHOPTS:-} "$0" "$@"
fi

# --- inside the private mount namespace -----------------------------------

rx=tessaro_xdpt_rx_$$
tx=tessaro_xdpt_tx_$$
pin=/sys/fs/bpf/tessaro_xdpt_$$
prog=$pin/xdp_ingress_prog
map=$pin/maps/ingress_rules
work=$(mktemp -d)
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    ip netns del "$rx" 2>/dev/null
    ip netns del "$tx" 2>/dev/null
    rm -rf "$pin" "$work"
}
trap cleanup EXIT

RX() { nsenter --net="/run/netns/$rx" "$@"; }
TX() { nsenter --net="/run/netns/$tx" "$@"; }

host_addr=10.203.77.1     # the rewrite address
peer_addr=10.203.77.2
rule_source=192.0.2.10    # the rule's source address: replies arrive for it
raw_source=10.203.78.9    # the hand-made TCP peer, not owned by any host

mount -t bpf bpf /sys/fs/bpf || fail "cannot mount bpffs"

ip netns add "$rx" && ip netns add "$tx" || fail "cannot create network namespaces"
ip -n "$rx" link add rx0 type veth peer name tx0 netns "$tx" || fail "cannot create a veth pair"
ip -n "$rx" addr add "$host_addr/24" dev rx0
ip -n "$tx" addr add "$peer_addr/24" dev tx0
for ns in "$rx" "$tx"; do
    ip -n "$ns" link set lo up
done
ip -n "$rx" link set rx0 up
ip -n "$tx" link set tx0 up
ip -n "$tx" route add "$rule_source/32" via "$host_addr"
ip -n "$rx" route add 10.203.78.0/24 via "$peer_addr"
TX ethtool -K tx0 tx off >/dev/null || fail "cannot turn off checksum offload on tx0"

mkdir -p "$pin"
bpftool prog load "$obj" "$prog" type xdp pinmaps "$pin/maps" || fail "bpftool prog load refused the object"
[ -e "$map" ] || fail "the load did not pin $map"

ifindex=$(ip -n "$rx" -o link show dev rx0 | cut -d: -f1)
[ -n "$ifindex" ] || fail "no ifindex for rx0"

# 12 key bytes: ifindex (host order), address, protocol, 0, port (host
# order); 4 value bytes: the rewrite address.
if [ "$(printf '\001\000' | od -An -tu2 | tr -d ' ')" = 1 ]; then little=1; else little=0; fi
host_order() {  # value bytes
    local v=$1 n=$2 i words=()
    for ((i = 0; i < n; i++)); do
        words+=("$(printf '%02x' $(((v >> (8 * i)) & 0xff)))")
    done
    if [ "$little" = 0 ]; then
        local rev=()
        for ((i = n - 1; i >= 0; i--)); do rev+=("${words[i]}"); done
        words=("${rev[@]}")
    fi
    echo "${words[@]}"
}
addr_words() {
    local IFS=.
    # shellcheck disable=SC2046
    printf '%02x %02x %02x %02x\n' $1
}
key_words() {  # ifindex address protocol port
    echo "$(host_order "$1" 4) $(addr_words "$2") $(printf '%02x' "$3") 00 $(host_order "$4" 2)"
}
add_entry() {  # protocol port
    # shellcheck disable=SC2046
    bpftool map update pinned "$map" key hex $(key_words "$ifindex" "$rule_source" "$1" "$2") \
        value hex $(addr_words "$host_addr") any || fail "bpftool map update failed"
}

RX bpftool net attach xdpdrv pinned "$prog" dev rx0 overwrite || fail "native XDP attach on rx0 failed"
RX ip -d link show dev rx0 | grep -q xdp || fail "rx0 shows no XDP program"

# Starts a receiver in the host namespace and waits until it is bound.
start_receiver() {  # output-file args...
    local out=$1
    shift
    RX "$python" "$peer" "$@" >"$out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q ready "$out" && return 0
        sleep 0.05
    done
    fail "receiver did not start: $(cat "$out")"
}

status=0
check() {  # description file pattern
    if grep -q -- "$3" "$2"; then
        echo "ok: $1"
    else
        echo "NOT OK: $1"
        sed 's/^/    /' "$2"
        status=1
    fi
}

# UDP without a matching entry: not delivered (the control), then with the
# entry for its source port: delivered to the socket on the rewrite address.
start_receiver "$work/udp" udp-recv "$host_addr" 40000 20
TX "$python" "$peer" udp-send "$peer_addr" 5353 "$rule_source" 40000 before-entry
sleep 0.5
add_entry 17 5353
# The object's BTF names the key fields, so a dump is readable.
bpftool map dump pinned "$map" >"$work/dump"
check "map dump shows the named key fields" "$work/dump" '"port": 5353'
TX "$python" "$peer" udp-send "$peer_addr" 5353 "$rule_source" 40000 after-entry
sleep 0.5
kill "${pids[-1]}" 2>/dev/null
check "UDP to $rule_source:40000 from port 5353 reaches $host_addr" "$work/udp" "udp $peer_addr 5353 after-entry"
if grep -q before-entry "$work/udp"; then
    echo "NOT OK: a datagram was delivered before the entry existed"
    status=1
fi

# Fragmented UDP through a port entry: 4000-byte replies from port 9000
# leave the peer as three fragments at MTU 1500, and only the first carries
# the port. Every fragment must reach the rewrite address, or the datagram
# never reassembles there. (Before the all-ports entry below exists, which
# would match every fragment without a port.)
add_entry 17 9000
start_receiver "$work/frag" udp-recv "$host_addr" 40003 20
for i in 1 2 3 4 5; do
    TX "$python" "$peer" udp-send "$peer_addr" 9000 "$rule_source" 40003 "fragmented-$i" 4000
done
sleep 0.5
kill "${pids[-1]}" 2>/dev/null
delivered=$(grep -c "^udp $peer_addr 9000 fragmented-[1-5] 4000\$" "$work/frag")
# The host's IP counters show that they did arrive in fragments.
reassembled=$(RX awk '$1 == "Ip:" && !names { for (i = 2; i <= NF; i++) col[$i] = i; names = 1; next }
                      $1 == "Ip:" { print $col["ReasmOKs"] }' /proc/net/snmp)
echo "fragmented UDP replies delivered: $delivered of 5 (datagrams reassembled: $reassembled)"
if [ "$delivered" = 5 ] && [ "${reassembled:-0}" -ge 5 ]; then
    echo "ok: 4000-byte UDP from port 9000 reaches $host_addr, 5 of 5"
else
    echo "NOT OK: 4000-byte UDP from port 9000 reaches $host_addr, $delivered of 5"
    sed 's/^/    /' "$work/frag"
    status=1
fi

# UDP on another source port falls back to an all-ports entry.
add_entry 17 0
start_receiver "$work/udp0" udp-recv "$host_addr" 40002 20
TX "$python" "$peer" udp-send "$peer_addr" 6000 "$rule_source" 40002 any-port
sleep 0.5
kill "${pids[-1]}" 2>/dev/null
check "UDP from port 6000 via the all-ports entry" "$work/udp0" "udp $peer_addr 6000 any-port"

# TCP: a hand-made connection from port 8443; the listener on the rewrite
# address answers the SYN and accepts the data segment.
add_entry 6 8443
start_receiver "$work/tcp" tcp-accept "$host_addr" 40001 20
TX "$python" "$peer" tcp-raw tx0 "$raw_source" 8443 "$rule_source" 40001 hello-tcp 3 >"$work/tcpraw" 2>&1
sleep 0.5
check "TCP SYN to $rule_source:40001 answered by $host_addr" "$work/tcpraw" "synack $host_addr 40001"
check "TCP data from port 8443 accepted on $host_addr:40001" "$work/tcp" "tcp $raw_source 8443 hello-tcp"

RX bpftool net detach xdpdrv dev rx0

exit $status
