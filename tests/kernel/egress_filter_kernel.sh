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
# 5.13, below).  Each part runs in network namespaces of its own
# (egress-filter-<role>-<pid>):
#
#   direct     the sender namespace sends to the receiver over a veth pair.
#              For a UDP rule, a TCP rule and a rule without protocol: small
#              packets reach the receiver with the rule's source address and
#              valid IPv4, UDP and TCP checksums (csumcap.py recomputes them
#              from the captured bytes), and its sockets receive them; the
#              filters share one
#              program; a bulk upload through the TCP rule arrives intact;
#              and a lower-preference filter for the rules' own traffic
#              sees none of it (the chain's verdicts end classification).
#   tunnel     UDP_SEGMENT datagrams through a rule on an ipip device, which
#              has no link-layer header: the action finds the IPv4 header
#              where it really is and all datagrams arrive with valid
#              checksums.
#   forwarded  a router namespace forwards GRO-aggregated TCP from a
#              client to a server, with the rule on its outgoing interface: the upload arrives
#              without a bad checksum, at a goodput close to the same
#              forwarding without the rule.
# Every sender has its checksum offload off where the receiver is to check
# checksums (a partial checksum on veth is accepted unchecked).
#
# The script runs in mount and network namespaces of its own, with a BPF
# filesystem of its own on /sys/fs/bpf, so the action's pin directory
# (/sys/fs/bpf/tessaro, cleared and made again by the loading step) is never
# the host's, in a guest or not.
# shellcheck source-path=SCRIPTDIR
set -u

usage="usage: egress_filter_kernel.sh FILTER_ARGS INSTALL_BASE XDP_PASS"
filter_args=${1:?$usage}
install_base=${2:?$usage}
xdp_pass=${3:?$usage}
# shellcheck source=lib.sh
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
private_mounts "$@"
mark_started
test_begin egress-filter
sender=egress-filter-sender-$$ receiver=egress-filter-receiver-$$
client=egress-filter-client-$$ router=egress-filter-router-$$ server=egress-filter-server-$$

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

# ======================================================================
# direct: sender -> receiver
#   sender eth0 10.77.10.1/24, receiver eth0 10.77.10.2/24 and 10.77.11.3/32
#   rule 1  udp 9000  to 10.77.10.2  rewritten source 198.51.100.21
#   rule 2  tcp 9001  to 10.77.10.2  rewritten source 198.51.100.22
#   rule 3  (none)    to 10.77.11.3  rewritten source 198.51.100.23
setup_direct() {
    netns_add "$sender" "$receiver"
    veth "$sender" eth0 10.77.10.1/24 "$receiver" eth0 10.77.10.2/24
    ip -n "$receiver" addr add 10.77.11.3/32 dev eth0
    ip -n "$sender" route add 10.77.11.3/32 dev eth0
    # The receiver answers the rewritten sources at the sender's MAC; the
    # sender does not own them, so a helper filter on its ingress (not under
    # test) maps replies back to 10.77.10.1 so that TCP completes.
    local mac s
    mac=$(mac_of "$sender" eth0)
    ip -n "$receiver" route add 198.51.100.0/24 dev eth0
    for s in 21 22 23; do
        ip -n "$receiver" neigh replace "198.51.100.$s" lladdr "$mac" dev eth0 nud permanent
    done
    in_ns "$sender" tc qdisc replace dev eth0 clsact || die "tc qdisc replace dev eth0 clsact failed"
    for s in 22 23; do
        in_ns "$sender" tc filter add dev eth0 ingress protocol ip pref "$s" flower dst_ip "198.51.100.$s" \
            action pedit ex munge ip dst set 10.77.10.1 pipe csum ip and tcp and udp ||
            die "helper ingress filter failed"
    done
}

# capture NAME: csumcap on the receiver's eth0.
capture() { bg_start "$receiver" "$1.cap" env ORIG_SRC=10.77.10.1 "$py" "$csumcap" eth0 300; }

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

echo "kernel $(uname -r)"
setup_direct
# The engine's loading step, then its filters.
"$filter_args" --load-action "$install_base" || die "the checksum action did not load"
action_id=$(bpftool prog show pinned /sys/fs/bpf/tessaro/egress_csum_prog | sed -n 's/^\([0-9]*\): sched_act .*/\1/p')
if [ -n "$action_id" ]; then
    pass "checksum action loaded and pinned (program $action_id)"
else
    die "no sched_act program pinned at /sys/fs/bpf/tessaro/egress_csum_prog"
fi
install_rule "$sender" eth0 1 udp 9000 10.77.10.2 198.51.100.21
install_rule "$sender" eth0 2 tcp 9001 10.77.10.2 198.51.100.22
install_rule "$sender" eth0 3 "" 0 10.77.11.3 198.51.100.23
# After the rules: a filter for the TCP rule's own traffic, which the rule's
# chain must keep from ever being reached.
in_ns "$sender" tc filter add dev eth0 egress protocol ip pref 30000 flower dst_ip 10.77.10.2 ip_proto tcp dst_port 9001 \
    action gact pass || die "the lower-preference filter was refused"
prefs=$(flower_prefs "$sender" eth0)
if [ "$prefs" = "20002 20004 20006 30000" ]; then
    pass "filters at preferences $prefs"
else
    fail "filters at preferences '$prefs', want 20002 20004 20006 30000"
fi
shown=$(in_ns "$sender" tc filter show dev eth0 egress)
ids=$(grep egress_csum_prog <<< "$shown" | grep -oE ' id [0-9]+' | sort | uniq -c | tr -s ' ')
if [ "$ids" = " 3 id $action_id" ]; then
    pass "the three filters run the one pinned action (program $action_id)"
else
    fail "the filters' bpf actions: '$ids', want 3 times id $action_id; filters: $shown"
fi

# --- UDP, TCP with small writes; sender checksum offload off
offload_off "$sender" eth0
capture small
bg_start "$receiver" udp1 "$py" "$traffic" udprecv 0.0.0.0 9000 300
bg_start "$receiver" udp3 "$py" "$traffic" udprecv 0.0.0.0 9002 300
bg_start "$receiver" tcp2 "$py" "$traffic" tcpsink 0.0.0.0 9001 300
bg_start "$receiver" tcp3 "$py" "$traffic" tcpsink 0.0.0.0 9003 300
in_ns "$sender" "$py" "$traffic" udpsend 0.0.0.0 0 10.77.10.2 9000 5 > /dev/null
in_ns "$sender" "$py" "$traffic" udpsend 0.0.0.0 0 10.77.11.3 9002 5 > /dev/null
in_ns "$sender" "$py" "$traffic" tcpsend 10.77.10.2 9001 50000 60 small > "$work/tcp2-client" 2>&1
in_ns "$sender" "$py" "$traffic" tcpsend 10.77.11.3 9003 20000 60 small > "$work/tcp3-client" 2>&1
# The capture sees every packet before the sockets get it: once the
# receivers have all, the capture has all.
expect_datagrams udp1 5 "198.51.100.21:[0-9]+" "udp rule: 5 datagrams delivered from 198.51.100.21"
expect_datagrams udp3 5 "198.51.100.23:[0-9]+" "rule without protocol, udp: 5 datagrams delivered from 198.51.100.23"
expect_line tcp2 "^tcpsink: connection from 198.51.100.22:[0-9]+, received 50000 bytes" \
    "tcp rule, small writes: 50000 bytes delivered from 198.51.100.22"
expect_line tcp3 "^tcpsink: connection from 198.51.100.23:[0-9]+, received 20000 bytes" \
    "rule without protocol, tcp small writes: 20000 bytes delivered from 198.51.100.23"
bg_stop
grep -hv -e '^ready' -e 'probe' "$work/udp1" "$work/udp3" "$work/tcp2" "$work/tcp3"
cat "$work/tcp2-client" "$work/tcp3-client"
check_capture small 9000 udp 198.51.100.21
check_capture small 9002 udp 198.51.100.23
check_capture small 9001 tcp 198.51.100.22
check_capture small 9003 tcp 198.51.100.23

# --- bulk TCP through the rule: super-packets at the egress hook
bulk_upload direct-bulk "$sender" "$receiver" 10.77.10.2 9001 198.51.100.22
sent=$(in_ns "$sender" tc -s filter show dev eth0 egress pref 30000 |
    sed -n 's/^[[:space:]]*Sent [0-9]* bytes \([0-9]*\) pkt.*/\1/p' | head -1)
if [ "$sent" = 0 ]; then
    pass "the lower-preference filter saw no packet of the rule's traffic"
else
    fail "the lower-preference filter saw '$sent' packets: $(in_ns "$sender" tc -s filter show dev eth0 egress pref 30000)"
fi

# ======================================================================
# tunnel: UDP_SEGMENT through a rule on an ipip device (no link-layer
# header: the egress hook sees the IPv4 header first)
#   sender tnl0 10.77.30.1 -> receiver tnl0 10.77.30.2, over the veth pair
#   rule 4  udp 9010  to 10.77.30.2  rewritten source 198.51.100.24
ip -n "$sender" link add tnl0 type ipip local 10.77.10.1 remote 10.77.10.2 || die "cannot create ipip device in $sender"
ip -n "$receiver" link add tnl0 type ipip local 10.77.10.2 remote 10.77.10.1 || die "cannot create ipip device in $receiver"
ip -n "$sender" addr add 10.77.30.1/32 dev tnl0
ip -n "$receiver" addr add 10.77.30.2/32 dev tnl0
ip -n "$sender" link set tnl0 up
ip -n "$receiver" link set tnl0 up
ip -n "$sender" route add 10.77.30.2/32 dev tnl0
ip -n "$receiver" route add 198.51.100.24/32 dev tnl0
in_ns "$sender" tc qdisc replace dev tnl0 clsact || die "tc qdisc replace dev tnl0 clsact failed"
install_rule "$sender" tnl0 4 udp 9010 10.77.30.2 198.51.100.24
# The outer packets leave eth0 with full checksums (its offload is off), so
# the receiver checks every inner UDP checksum after decapsulation.
udp_errors=$(snmp_counter "$receiver" Udp InCsumErrors)
udp_overruns=$(snmp_counter "$receiver" Udp RcvbufErrors)
bg_start "$receiver" tunnel "$py" "$traffic" udpcount 0.0.0.0 9010 300 500
in_ns "$sender" "$py" "$traffic" udpgso 10.77.30.2 9010 50 1400 10 > "$work/tunnel-client" 2>&1
# The counter ends by itself once all 500 are in (bg_stop has one that is
# still short print what it got).
poll_until "$arrival_limit" has_lines tunnel '^udpcount: [0-9]+ datagrams$' || true
bg_stop
udp_errors=$(($(snmp_counter "$receiver" Udp InCsumErrors) - udp_errors))
udp_overruns=$(($(snmp_counter "$receiver" Udp RcvbufErrors) - udp_overruns))
cat "$work/tunnel-client" "$work/tunnel" | grep -v '^ready'
if has_lines tunnel-client "^udpgso: 50 of 50 sends accepted$"; then
    pass "ipip rule: every UDP_SEGMENT send accepted"
else
    fail "ipip rule: $(cat "$work/tunnel-client")"
fi
if has_lines tunnel "^udpcount: 500 datagrams of 1400 bytes from 198.51.100.24$" &&
    has_lines tunnel "^udpcount: 500 datagrams$"; then
    pass "ipip rule: all 500 datagrams delivered from 198.51.100.24"
else
    fail "ipip rule: $(grep -v '^ready' "$work/tunnel" | tr '\n' ' ')(receive buffer overruns: $udp_overruns)"
fi
if [ "$udp_errors" = 0 ]; then
    pass "ipip rule: no datagram arrived with a bad checksum"
else
    fail "ipip rule: $udp_errors datagrams arrived with bad checksums (UdpInCsumErrors)"
fi

# ======================================================================
# forwarded: client -> router -> server, GRO on the router's receiving side,
# the rule on its way out
#   client c0 10.77.40.1/24, router m0 10.77.40.2/24 and m1 10.77.41.2/24,
#   server s0 10.77.41.1/24
#   rule 5  tcp 9020  to 10.77.41.1  rewritten source 198.51.100.26
setup_forwarded() {
    netns_add "$client" "$router" "$server"
    veth "$client" c0 10.77.40.1/24 "$router" m0 10.77.40.2/24
    veth "$router" m1 10.77.41.2/24 "$server" s0 10.77.41.1/24
    ip -n "$client" route add default via 10.77.40.2
    ip -n "$server" route add default via 10.77.41.2
    in_ns "$router" sysctl -qw net.ipv4.ip_forward=1 || die "cannot enable forwarding in $router"
    # GRO on the router's receiving veth aggregates the client's segments;
    # its sending veth and the client finish every checksum in software, so
    # the server checks them all.
    in_ns "$router" ethtool -K m0 gro on > /dev/null || die "ethtool -K m0 gro on failed"
    # Before 5.13 a veth receiver runs NAPI, and with it GRO, only while an
    # XDP program is attached to it.
    if [ "$(printf '%s\n' 5.13 "$(uname -r)" | sort -V | head -n 1)" != 5.13 ]; then
        in_ns "$router" ip link set dev m0 xdpdrv obj "$xdp_pass" sec xdp ||
            die "cannot attach the pass-all XDP program to m0 (kernel $(uname -r))"
        echo "  kernel $(uname -r): a pass-all XDP program on m0 turns on its GRO"
    fi
    offload_off "$client" c0
    offload_off "$router" m1
    # The server answers the rewritten source through the router, whose
    # helper filter on m1's ingress (not under test) maps it back to the
    # client.
    in_ns "$router" tc qdisc replace dev m1 clsact || die "tc qdisc replace dev m1 clsact failed"
    in_ns "$router" tc filter add dev m1 ingress protocol ip pref 26 flower dst_ip 198.51.100.26 \
        action pedit ex munge ip dst set 10.77.40.1 pipe csum ip and tcp and udp || die "helper ingress filter failed"
}
setup_forwarded
install_rule "$router" m1 5 tcp 9020 10.77.41.1 198.51.100.26
# GRO at work on the router's receiving side: a capture of the first 30 packets of a
# short upload, which ends by itself and reports the largest it saw.
bg_start "$server" gro-sink "$py" "$traffic" tcpsink 10.77.41.1 9022 300
bg_start "$router" gro.cap "$py" "$csumcap" m0 120 30
in_ns "$client" "$py" "$traffic" tcpbulk 10.77.41.1 9022 1 300 > /dev/null 2>&1
poll_until "$arrival_limit" has_lines gro.cap '^cap-summary: largest' || true
bg_stop
largest=$(sed -n 's/^cap-summary: largest incoming TCP packet: IP length //p' "$work/gro.cap")
if [ "${largest:-0}" -gt 1500 ]; then
    pass "the router receives GRO-aggregated packets (largest $largest bytes)"
else
    fail "the router saw no GRO-aggregated packet (largest '${largest:-none}'): the forwarded case proves nothing"
fi
# Forwarding through three namespaces on one guest CPU is noisy on a busy
# host; uploads in the order plain, rule, rule, plain weigh that on both
# sides alike (goodput_abba).
goodput_abba forwarded "$client" "$server" 10.77.41.1 9021 10.77.40.1 9020 198.51.100.26 "forwarded goodput"

finish "egress filter test"
