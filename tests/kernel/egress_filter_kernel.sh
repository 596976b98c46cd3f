#!/bin/bash
# The engine's egress filters on a kernel that has cls_flower, act_pedit,
# act_csum and act_bpf (run it in a guest kernel: guest/guest_test.sh runs
# it there):
#
#   egress_filter_kernel.sh FILTER_ARGS INSTALL_BASE XDP_PASS
#
# FILTER_ARGS is the tessaro_filter_args program: it prints the engine's own
# `tc` argument list for a rule, and loads the filters' checksum action the
# way the engine does (INSTALL_BASE/bpf/egress_csum.o, pinned under
# /sys/fs/bpf/tessaro), so the filters below are exactly the ones the engine
# installs.  XDP_PASS is a pass-all XDP object (for GRO on kernels before
# 5.13, below).  Each part runs in network namespaces of its own:
#
#   direct     namespace A sends to B over a veth pair.  For a UDP rule, a
#              TCP rule and a rule without protocol: small packets reach B
#              with the rule's source address and valid IPv4, UDP and TCP
#              checksums (csumcap.py recomputes them from the captured
#              bytes), and B's sockets receive them; the filters share one
#              program; a bulk upload through the TCP rule arrives intact;
#              and a lower-preference filter for the rules' own traffic
#              sees none of it (the chain's verdicts end classification).
#   tunnel     UDP_SEGMENT datagrams through a rule on an ipip device, which
#              has no link-layer header: the action finds the IPv4 header
#              where it really is and all datagrams arrive with valid
#              checksums.
#   forwarded  a middle namespace forwards GRO-aggregated TCP from C to S,
#              with the rule on its outgoing interface: the upload arrives
#              without a bad checksum, at a goodput close to the same
#              forwarding without the rule.
# Every sender has its checksum offload off where the receiver is to check
# checksums (a partial checksum on veth is accepted unchecked).
set -u
echo "kernel-test: started in guest"

usage="usage: egress_filter_kernel.sh FILTER_ARGS INSTALL_BASE XDP_PASS"
filter_args=${1:?$usage}
install_base=${2:?$usage}
xdp_pass=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/background.sh"
. "$here/goodput.sh"
cap=$here/csumcap.py
traffic=$here/traffic.py
py=/usr/bin/python3
[ -x "$py" ] || py=python3

. "$here/veth_pair.sh" egress-filter
C=egress-filter-c$$ M=egress-filter-m$$ S=egress-filter-s$$
cleanup() {
    local n
    veth_pair_cleanup
    for n in "$C" "$M" "$S"; do ip netns del "$n" 2>/dev/null; done
}
trap cleanup EXIT

# nsenter, not `ip netns exec`: the latter remounts /sys, which hides the
# BPF filesystem that holds the checksum action's pin from tc.
in_ns() { local n=$1; shift; nsenter --net="/run/netns/$n" "$@"; }
inA() { in_ns "$A" "$@"; }
inB() { in_ns "$B" "$@"; }

# bg NAME NS CMD...: a background helper (bg_start) in namespace NS with
# output in $work/NAME.
bg() {
    local name=$1 ns=$2
    shift 2
    # nsenter execs the command: the job's pid is the helper's own.
    bg_start "$work/$name" nsenter --net="/run/netns/$ns" "$@" || die "$name did not start: $(cat "$work/$name")"
}
stop_bg() { bg_stop 2; }

# install_rule NS DEV ID PROTOCOL PORT DESTINATION SOURCE: the engine's filter.
install_rule() {
    local ns=$1 out args
    shift
    out=$("$filter_args" "$@") || die "filter_args $* failed"
    mapfile -t args <<< "$out"
    [ "${#args[@]}" -gt 0 ] || die "filter_args $* printed nothing"
    echo "+ tc ${args[*]}"
    in_ns "$ns" tc "${args[@]}" || die "tc ${args[*]} failed"
}

# counter NS PROTO NAME: a counter of /proc/net/snmp (e.g. Tcp InCsumErrors).
counter() {
    in_ns "$1" awk -v proto="$2:" -v name="$3" '$1 == proto && !seen { for (i = 2; i <= NF; i++) col[$i] = i; seen = 1; next }
        $1 == proto { print $col[name] }' /proc/net/snmp
}

# upload NAME SENDER RECEIVER ADDR PORT BYTES SOURCE: a bulk TCP upload that
# RECEIVER must get whole from SOURCE without a segment with a bad checksum;
# $work/NAME.mbit gets the goodput.
upload() {
    local name=$1 sender=$2 receiver=$3 addr=$4 port=$5 bytes=$6 source=$7 errors
    bg "$name" "$receiver" "$py" "$traffic" tcpsink "$addr" "$port" 300
    errors=$(counter "$receiver" Tcp InCsumErrors)
    in_ns "$sender" "$py" "$traffic" tcpbulk "$addr" "$port" "$bytes" 300 > "$work/$name-client" 2>&1
    stop_bg
    errors=$(($(counter "$receiver" Tcp InCsumErrors) - errors))
    echo "  $name: $(cat "$work/$name-client"); receiver checksum errors $errors"
    sed -n 's/.* \([0-9.]*\) Mbit\/s$/\1/p' "$work/$name-client" > "$work/$name.mbit"
    grep -q "^tcpsink: connection from $source:[0-9]*, received $bytes bytes" "$work/$name" &&
        pass "$name: $bytes bytes delivered from $source" || fail "$name: $(cat "$work/$name")"
    [ "$errors" = 0 ] && pass "$name: no segment arrived with a bad checksum" ||
        fail "$name: $errors segments arrived with bad checksums (TcpInCsumErrors)"
}


# ======================================================================
# direct: A -> B
#   A eth0 10.77.10.1/24, B eth0 10.77.10.2/24 and 10.77.11.3/32
#   rule 1  udp 9000  to 10.77.10.2  rewritten source 198.51.100.21
#   rule 2  tcp 9001  to 10.77.10.2  rewritten source 198.51.100.22
#   rule 3  (none)    to 10.77.11.3  rewritten source 198.51.100.23
setup_direct() {
    veth_pair_up
    ip -n "$A" addr add 10.77.10.1/24 dev eth0
    ip -n "$B" addr add 10.77.10.2/24 dev eth0
    ip -n "$B" addr add 10.77.11.3/32 dev eth0
    ip -n "$A" route add 10.77.11.3/32 dev eth0
    # B answers the rewritten sources at A's MAC; A does not own them, so a
    # helper filter on A's ingress (not under test) maps replies back to
    # 10.77.10.1 so that TCP completes.
    local mac s
    mac=$(ip -n "$A" -br link show eth0 | awk '{print $3}')
    ip -n "$B" route add 198.51.100.0/24 dev eth0
    for s in 21 22 23; do
        ip -n "$B" neigh replace "198.51.100.$s" lladdr "$mac" dev eth0 nud permanent
    done
    inA tc qdisc replace dev eth0 clsact || die "tc qdisc replace dev eth0 clsact failed"
    for s in 22 23; do
        inA tc filter add dev eth0 ingress protocol ip pref "$s" flower dst_ip "198.51.100.$s" \
            action pedit ex munge ip dst set 10.77.10.1 pipe csum ip and tcp and udp ||
            die "helper ingress filter failed"
    done
}

# capture NAME: csumcap on B's eth0.
capture() { bg "$1.cap" "$B" env ORIG_SRC=10.77.10.1 "$py" "$cap" eth0 300; }

# check_capture NAME DPORT PROTO WANT_SRC: every captured packet to DPORT came
# from WANT_SRC with valid checksums, and there was at least one.
check_capture() {
    local name=$1 dport=$2 proto=$3 want=$4 lines bad
    lines=$(grep -E "^cap: in  [0-9.]+:[0-9]+ > [0-9.]+:$dport $proto" "$work/$name.cap")
    if [ -z "$lines" ]; then
        fail "$name: no $proto packet to port $dport captured"
        return
    fi
    bad=$(grep -vE "^cap: in  $want:[0-9]+ > " <<< "$lines")
    [ -z "$bad" ] || fail "$name: packets with another source than $want: $(head -3 <<< "$bad")"
    echo "  $name: $(sed -E 's/.* (ip=[a-zA-Z]+).* (l4=[a-zA-Z]+).*/\1 \2/' <<< "$lines" | sort | uniq -c | tr -s ' ' | tr '\n' ',')"
    bad=$(grep -v ' ip=ok l4=ok' <<< "$lines")
    if [ -z "$bad" ]; then
        pass "$name: $(wc -l <<< "$lines") $proto packets to :$dport from $want, IPv4 and L4 checksums valid"
    else
        fail "$name: bad checksums: $(head -3 <<< "$bad")"
    fi
}

# expect_datagrams FILE COUNT SOURCE TEXT
expect_datagrams() {
    local n others
    n=$(grep -c "^udprecv: from $3:" "$work/$1")
    others=$(grep '^udprecv: from' "$work/$1" | grep -v "^udprecv: from $3:")
    if [ "$n" = "$2" ] && [ -z "$others" ]; then pass "$4"; else fail "$4: $(cat "$work/$1")"; fi
}

echo "kernel $(uname -r)"
setup_direct
# The engine's loading step, then its filters.
"$filter_args" --load-action "$install_base" || die "the checksum action did not load"
action_id=$(bpftool prog show pinned /sys/fs/bpf/tessaro/egress_csum_prog | sed -n 's/^\([0-9]*\): sched_act .*/\1/p')
[ -n "$action_id" ] && pass "checksum action loaded and pinned (program $action_id)" ||
    die "no sched_act program pinned at /sys/fs/bpf/tessaro/egress_csum_prog"
install_rule "$A" eth0 1 udp 9000 10.77.10.2 198.51.100.21
install_rule "$A" eth0 2 tcp 9001 10.77.10.2 198.51.100.22
install_rule "$A" eth0 3 "" 0 10.77.11.3 198.51.100.23
# After the rules: a filter for the TCP rule's own traffic, which the rule's
# chain must keep from ever being reached.
inA tc filter add dev eth0 egress protocol ip pref 30000 flower dst_ip 10.77.10.2 ip_proto tcp dst_port 9001 \
    action gact pass || die "the lower-preference filter was refused"
shown=$(inA tc filter show dev eth0 egress)
for pref in 20002 20004 20006; do
    grep -q "pref $pref flower" <<< "$shown" || fail "filter with pref $pref not installed"
done
ids=$(grep egress_csum_prog <<< "$shown" | grep -oE ' id [0-9]+' | sort | uniq -c | tr -s ' ')
[ "$ids" = " 3 id $action_id" ] && pass "the three filters run the one pinned action (program $action_id)" ||
    fail "the filters' bpf actions: '$ids', want 3 times id $action_id; filters: $shown"

# --- UDP, TCP with small writes; sender checksum offload off
inA ethtool -K eth0 tx off > /dev/null || die "ethtool -K eth0 tx off failed"
capture small
bg udp1 "$B" "$py" "$traffic" udprecv 0.0.0.0 9000 300
bg udp3 "$B" "$py" "$traffic" udprecv 0.0.0.0 9002 300
bg tcp2 "$B" "$py" "$traffic" tcpsink 0.0.0.0 9001 300
bg tcp3 "$B" "$py" "$traffic" tcpsink 0.0.0.0 9003 300
inA "$py" "$traffic" udpsend 0.0.0.0 0 10.77.10.2 9000 5 > /dev/null
inA "$py" "$traffic" udpsend 0.0.0.0 0 10.77.11.3 9002 5 > /dev/null
inA "$py" "$traffic" tcpsend 10.77.10.2 9001 50000 60 small > "$work/tcp2-client" 2>&1
inA "$py" "$traffic" tcpsend 10.77.11.3 9003 20000 60 small > "$work/tcp3-client" 2>&1
stop_bg
grep -hv -e '^ready' -e 'probe' "$work/udp1" "$work/udp3" "$work/tcp2" "$work/tcp3"
cat "$work/tcp2-client" "$work/tcp3-client"

expect_datagrams udp1 5 198.51.100.21 "udp rule: 5 datagrams delivered from 198.51.100.21"
expect_datagrams udp3 5 198.51.100.23 "rule without protocol, udp: 5 datagrams delivered from 198.51.100.23"
grep -q "tcpsink: connection from 198.51.100.22:[0-9]*, received 50000 bytes" "$work/tcp2" &&
    pass "tcp rule, small writes: 50000 bytes delivered from 198.51.100.22" ||
    fail "tcp rule, small writes: $(cat "$work/tcp2" "$work/tcp2-client")"
grep -q "tcpsink: connection from 198.51.100.23:[0-9]*, received 20000 bytes" "$work/tcp3" &&
    pass "rule without protocol, tcp small writes: 20000 bytes delivered from 198.51.100.23" ||
    fail "rule without protocol, tcp: $(cat "$work/tcp3" "$work/tcp3-client")"
check_capture small 9000 udp 198.51.100.21
check_capture small 9002 udp 198.51.100.23
check_capture small 9001 tcp 198.51.100.22
check_capture small 9003 tcp 198.51.100.23

# --- bulk TCP through the rule: super-packets at the egress hook
upload direct-bulk "$A" "$B" 10.77.10.2 9001 $((4 << 20)) 198.51.100.22
sent=$(inA tc -s filter show dev eth0 egress pref 30000 |
    sed -n 's/^[[:space:]]*Sent [0-9]* bytes \([0-9]*\) pkt.*/\1/p' | head -1)
[ "$sent" = 0 ] && pass "the lower-preference filter saw no packet of the rule's traffic" ||
    fail "the lower-preference filter saw '$sent' packets: $(inA tc -s filter show dev eth0 egress pref 30000)"

# ======================================================================
# tunnel: UDP_SEGMENT through a rule on an ipip device (no link-layer
# header: the egress hook sees the IPv4 header first)
#   A tnl0 10.77.30.1 -> B tnl0 10.77.30.2, over the veth pair
#   rule 4  udp 9010  to 10.77.30.2  rewritten source 198.51.100.24
ip -n "$A" link add tnl0 type ipip local 10.77.10.1 remote 10.77.10.2 || die "cannot create ipip device in A"
ip -n "$B" link add tnl0 type ipip local 10.77.10.2 remote 10.77.10.1 || die "cannot create ipip device in B"
ip -n "$A" addr add 10.77.30.1/32 dev tnl0
ip -n "$B" addr add 10.77.30.2/32 dev tnl0
ip -n "$A" link set tnl0 up
ip -n "$B" link set tnl0 up
ip -n "$A" route add 10.77.30.2/32 dev tnl0
ip -n "$B" route add 198.51.100.24/32 dev tnl0
inA tc qdisc replace dev tnl0 clsact || die "tc qdisc replace dev tnl0 clsact failed"
install_rule "$A" tnl0 4 udp 9010 10.77.30.2 198.51.100.24
# The outer packets leave eth0 with full checksums (its offload is off), so
# B checks every inner UDP checksum after decapsulation.
udp_errors=$(counter "$B" Udp InCsumErrors)
udp_overruns=$(counter "$B" Udp RcvbufErrors)
bg tunnel "$B" "$py" "$traffic" udpcount 0.0.0.0 9010 300
inA "$py" "$traffic" udpgso 10.77.30.2 9010 50 1400 10 > "$work/tunnel-client" 2>&1
stop_bg
udp_errors=$(($(counter "$B" Udp InCsumErrors) - udp_errors))
udp_overruns=$(($(counter "$B" Udp RcvbufErrors) - udp_overruns))
cat "$work/tunnel-client" "$work/tunnel" | grep -v '^ready'
grep -q "^udpgso: 50 of 50 sends accepted$" "$work/tunnel-client" &&
    pass "ipip rule: every UDP_SEGMENT send accepted" || fail "ipip rule: $(cat "$work/tunnel-client")"
grep -q "^udpcount: 500 datagrams of 1400 bytes from 198.51.100.24$" "$work/tunnel" &&
    grep -q "^udpcount: 500 datagrams$" "$work/tunnel" &&
    pass "ipip rule: all 500 datagrams delivered from 198.51.100.24" ||
    fail "ipip rule: $(grep -v '^ready' "$work/tunnel" | tr '\n' ' ')(receive buffer overruns: $udp_overruns)"
[ "$udp_errors" = 0 ] && pass "ipip rule: no datagram arrived with a bad checksum" ||
    fail "ipip rule: $udp_errors datagrams arrived with bad checksums (UdpInCsumErrors)"

# ======================================================================
# forwarded: C -> M -> S, GRO on M's receiving side, the rule on M's way out
#   C c0 10.77.40.1/24, M m0 10.77.40.2/24 and m1 10.77.41.2/24, S s0 10.77.41.1/24
#   rule 5  tcp 9020  to 10.77.41.1  rewritten source 198.51.100.26
setup_forwarded() {
    local n
    for n in "$C" "$M" "$S"; do ip netns add "$n" || die "cannot create namespace $n"; done
    ip -n "$C" link add c0 type veth peer name m0 netns "$M" || die "cannot create veth c0/m0"
    ip -n "$M" link add m1 type veth peer name s0 netns "$S" || die "cannot create veth m1/s0"
    ip -n "$C" addr add 10.77.40.1/24 dev c0
    ip -n "$M" addr add 10.77.40.2/24 dev m0
    ip -n "$M" addr add 10.77.41.2/24 dev m1
    ip -n "$S" addr add 10.77.41.1/24 dev s0
    for n in "$C" "$M" "$S"; do ip -n "$n" link set lo up; done
    ip -n "$C" link set c0 up
    ip -n "$M" link set m0 up
    ip -n "$M" link set m1 up
    ip -n "$S" link set s0 up
    ip -n "$C" route add default via 10.77.40.2
    ip -n "$S" route add default via 10.77.41.2
    in_ns "$M" sysctl -qw net.ipv4.ip_forward=1 || die "cannot enable forwarding in M"
    # GRO on M's receiving veth aggregates C's segments; M's sending veth
    # and C finish every checksum in software, so S checks them all.
    in_ns "$M" ethtool -K m0 gro on > /dev/null || die "ethtool -K m0 gro on failed"
    # Before 5.13 a veth receiver runs NAPI, and with it GRO, only while an
    # XDP program is attached to it.
    if [ "$(printf '%s\n' 5.13 "$(uname -r)" | sort -V | head -n 1)" != 5.13 ]; then
        in_ns "$M" ip link set dev m0 xdpdrv obj "$xdp_pass" sec xdp ||
            die "cannot attach the pass-all XDP program to m0 (kernel $(uname -r))"
        echo "  kernel $(uname -r): a pass-all XDP program on m0 turns on its GRO"
    fi
    in_ns "$C" ethtool -K c0 tx off > /dev/null || die "ethtool -K c0 tx off failed"
    in_ns "$M" ethtool -K m1 tx off > /dev/null || die "ethtool -K m1 tx off failed"
    # S answers the rewritten source through M, whose helper filter on m1's
    # ingress (not under test) maps it back to C.
    in_ns "$M" tc qdisc replace dev m1 clsact || die "tc qdisc replace dev m1 clsact failed"
    in_ns "$M" tc filter add dev m1 ingress protocol ip pref 26 flower dst_ip 198.51.100.26 \
        action pedit ex munge ip dst set 10.77.40.1 pipe csum ip and tcp and udp || die "helper ingress filter failed"
}
setup_forwarded
install_rule "$M" m1 5 tcp 9020 10.77.41.1 198.51.100.26
# GRO at work on M's receiving side: a capture of the first 30 packets of a
# short upload, which ends by itself and reports the largest it saw.
bg gro-sink "$S" "$py" "$traffic" tcpsink 10.77.41.1 9022 300
bg gro.cap "$M" "$py" "$cap" m0 120 30
in_ns "$C" "$py" "$traffic" tcpbulk 10.77.41.1 9022 $((4 << 20)) 300 > /dev/null 2>&1
for _ in $(seq 600); do grep -q '^cap-summary: largest' "$work/gro.cap" && break; sleep 0.1; done
stop_bg
largest=$(sed -n 's/^cap-summary: largest incoming TCP packet: IP length //p' "$work/gro.cap")
[ "${largest:-0}" -gt 1500 ] && pass "M receives GRO-aggregated packets (largest $largest bytes)" ||
    fail "M saw no GRO-aggregated packet (largest '${largest:-none}'): the forwarded case proves nothing"
# Four alternating rounds, compared in pairs.  Forwarding through three
# namespaces on one guest CPU is noisy on a busy host (a rule round at 0.7
# times its plain neighbour has been seen with nothing wrong), while super-
# packets with a stale checksum seed fall below 0.01 times: half is the line.
for round in 1 2 3 4; do
    upload "forwarded-plain$round" "$C" "$S" 10.77.41.1 9021 $((16 << 20)) 10.77.40.1
    upload "forwarded-rule$round" "$C" "$S" 10.77.41.1 9020 $((16 << 20)) 198.51.100.26
done
expect_goodput "$work" forwarded-rule forwarded-plain 0.5 "forwarded goodput"

if [ "$failures" -gt 0 ]; then
    echo "egress filter test: $failures failure(s)"
    exit 1
fi
echo "egress filter test: all checks passed"
exit 0
