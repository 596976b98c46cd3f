#!/bin/bash
# End-to-end runs of the installed engine on a real kernel:
#
#   e2e.sh host|guest PREFIX
#
# PREFIX is an install tree (bin/tessaro-bpf, bpf/xdp_ingress.o,
# bpf/egress_csum.o, runtime/).
# The engine is started as its parent service starts it (internal-launch
# marker, token, key file, payload on stdin), inside the network namespace
# e2e-engine-<pid>, from a private mount namespace in which /sys shows that
# namespace's devices and /sys/fs/bpf is a BPF filesystem of its own.  The
# namespace e2e-remote-<pid> plays the remote side: veth pairs eth0/r0 and
# eth1/r1.
#
#   host  `tc` is a recording stand-in first on PATH (this kernel has no
#         flower, pedit or csum: tests/blackbox/stand_in.sh); bpftool, the
#         XDP object and the traffic through the XDP program are real.
#   guest nothing is stood in (run it in a guest kernel:
#         guest/guest_test.sh); the egress filters are checked on the wire
#         as well.
#
# Everything it creates lives in those namespaces, in mount and network
# namespaces of the script's own, and in a temporary directory, and goes
# when the script ends, also on failure.
# shellcheck source-path=SCRIPTDIR
set -u

mode=${1:?usage: e2e.sh host|guest PREFIX}
prefix=${2:?usage: e2e.sh host|guest PREFIX}
case $mode in host|guest) ;; *) echo "unknown mode '$mode'"; exit 2 ;; esac
# shellcheck source=lib.sh
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
engine_test_begin e2e "$@"

pin=/sys/fs/bpf/tessaro
# Listeners and captures stop at the latest after $bg_limit seconds; they
# are ended once what they wait for has arrived.  On the host the TCP
# exchange ends without an answer (no egress rewrite), after $tcp_to s.
bg_limit=600
if [ "$mode" = guest ]; then tcp_to=60; else tcp_to=4; fi

step() { echo; echo "=== $*"; }

# ---------------------------------------------------------------- topology
# engine namespace                         remote namespace
#   eth0 10.77.1.1/24  <---- veth ---->  r0 10.77.1.2/24
#   eth1 10.77.2.1/24  <---- veth ---->  r1 10.77.2.2/24, lo 10.77.3.3/32
# The remote side sends replies to the rules' source addresses
# (198.51.100.7/.8 via r0, 192.0.2.9 and 203.0.113.5 via r1) at the engine
# side's MAC address, as a router in front of the host would.
setup() {
    netns_add "$eng" "$remote"
    veth "$eng" eth0 10.77.1.1/24 "$remote" r0 10.77.1.2/24
    veth "$eng" eth1 10.77.2.1/24 "$remote" r1 10.77.2.2/24
    ip -n "$remote" addr add 10.77.3.3/32 dev lo
    ip -n "$eng" route add 10.77.3.3/32 via 10.77.2.2 dev eth1
    local mac0 mac1
    mac0=$(mac_of "$eng" eth0)
    mac1=$(mac_of "$eng" eth1)
    ip -n "$remote" route add 198.51.100.0/24 dev r0
    ip -n "$remote" route add 192.0.2.0/24 dev r1
    ip -n "$remote" route add 203.0.113.0/24 dev r1
    ip -n "$remote" neigh replace 198.51.100.7 lladdr "$mac0" dev r0 nud permanent
    ip -n "$remote" neigh replace 198.51.100.8 lladdr "$mac0" dev r0 nud permanent
    ip -n "$remote" neigh replace 192.0.2.9 lladdr "$mac1" dev r1 nud permanent
    ip -n "$remote" neigh replace 203.0.113.5 lladdr "$mac1" dev r1 nud permanent
    offload_off "$eng" eth0 eth1
    offload_off "$remote" r0 r1
    sysfs_of "$eng"
}

tools_path=$base_path
tc_log=$work/tc/calls
if [ "$mode" = host ]; then
    tc_stand_in "$work/tc"
    tools_path=$work/tc/bin:$base_path
fi

engine_prepare "$prefix"

# run_engine NAME: runs the engine with $work/NAME.json on stdin, inside the
# engine namespace; sets rc, report (stdout) and the stderr file.
run_engine() {
    local name=$1
    [ -f "$tc_log" ] && : > "$tc_log"
    engine_apply "$eng" "$tools_path" < "$work/$name.json" > "$work/$name.out" 2> "$work/$name.err"
    rc=$?
    report=$(cat "$work/$name.out")
    echo "engine exit $rc, stdout: $report"
    [ -s "$work/$name.err" ] && sed 's/^/engine stderr: /' "$work/$name.err"
    return 0
}

expect_rc0() { if [ "$rc" = 0 ]; then pass "$1: exit status 0"; else fail "$1: exit status $rc"; fi; }

expect_report() {
    local name=$1 want=$2
    # The report is the only line on standard output.
    if [ "$report" = "$want" ] && [ "$(wc -l < "$work/$name.out")" = 1 ]; then
        pass "$name: report $want"
    else
        fail "$name: report is '$report', want '$want'"
    fi
}

pinned_prog_id() {
    bpftool -j prog show pinned "$pin/xdp_ingress_prog" 2>/dev/null |
        "$py" -c 'import json,sys; p=json.load(sys.stdin); print(p["id"] if p.get("type")=="xdp" else "")'
}

# xdp_attachments: "dev:mode:id" per XDP attachment in the engine namespace.
xdp_attachments() {
    in_ns "$eng" bpftool -j net show 2>/dev/null | "$py" -c '
import json, sys
for block in json.load(sys.stdin):
    for x in block.get("xdp", []):
        print(x["devname"] + ":" + x["mode"] + ":" + str(x["id"]))' | sort | tr '\n' ' '
}

# expect_xdp NAME ID DEV...: DEVs run program ID in driver mode, nothing else
# has XDP.
expect_xdp() {
    local name=$1 id=$2 want="" d got
    shift 2
    for d in "$@"; do want+="$d:driver:$id "; done
    got=$(xdp_attachments)
    if [ "$got" = "$want" ]; then
        pass "$name: XDP attachments '${got% }'"
    else
        fail "$name: XDP attachments '$got', want '$want'"
    fi
}

# key_line IFACE SOURCE PROTO PORT REWRITE: one map entry as the dump shows it.
key_line() {
    echo "$(map_key "$(ifindex_of "$eng" "$1")" "$2" "$3" "$4") => $(address_hex "$5")"
}

map_lines() {
    bpftool -j map dump pinned "$pin/maps/ingress_rules" | "$py" -c '
import json, sys
for e in json.load(sys.stdin):
    h = lambda v: " ".join(x[2:] if x.startswith("0x") else x for x in v)
    print(h(e["key"]), "=>", h(e["value"]))' | sort
}

# expect_map NAME "IFACE SOURCE PROTO PORT REWRITE"...
expect_map() {
    local name=$1 want="" e got
    shift
    for e in "$@"; do
        # shellcheck disable=SC2086  # an entry's five words are key_line's arguments
        want+="$(key_line $e)"$'\n'
    done
    want=$(sort <<< "$want" | sed '/^$/d')
    got=$(map_lines)
    if [ "$got" = "$want" ]; then
        pass "$name: map ingress_rules holds $(wc -l <<< "$got") expected entries"
    else
        fail "$name: map ingress_rules holds"$'\n'"$got"$'\n'"want"$'\n'"$want"
    fi
}

# expect_tc_log NAME LINE...: the stand-in's exact call sequence (host mode).
expect_tc_log() {
    local name=$1 want got
    shift
    want=$(printf '%s\n' "$@")
    got=$(cat "$tc_log" 2>/dev/null)
    if [ "$got" = "$want" ]; then
        pass "$name: tc calls as expected ($(wc -l <<< "$want") calls)"
    else
        fail "$name: tc calls differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
    fi
}

# expect_filters NAME IFACE PREF...: the egress flower filters on IFACE have
# exactly these preferences (guest mode).
expect_filters() {
    local name=$1 dev=$2 want got
    shift 2
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort -n | paste -sd' ' -)
    got=$(flower_prefs "$eng" "$dev")
    if [ "$got" = "$want" ]; then
        pass "$name: egress filters on $dev: '$got'"
    else
        fail "$name: egress filters on $dev: '$got', want '$want'"
    fi
}

filter_add() {  # the filter the engine adds for a rule on an interface
    local dev=$1 pref=$2 dst=$3 proto=$4 src=$5
    echo "tc filter add dev $dev egress protocol ip pref $pref flower dst_ip $dst${proto:+ $proto}" \
         "action pedit ex munge ip src set $src pipe bpf object-pinned $pin/egress_csum_prog" \
         "pipe csum ip and tcp and udp"
}
sweep_lines() {  # DEV:PREF...: the removal of each pair
    local p
    for p in "$@"; do
        echo "tc qdisc replace dev ${p%%:*} clsact"
        echo "tc filter del dev ${p%%:*} egress protocol ip pref ${p#*:} flower"
    done
}

# --------------------------------------------------------------- traffic
capture() {  # capture NS NAME DEV
    bg_start "$1" "$2.cap" "$py" "$csumcap" "$3" "$bg_limit"
}

# expect_gso NAME CAPTURE PORT SOURCE TEXT: every send accepted, all 500
# datagrams delivered from SOURCE, and everything captured on its way in
# with a valid IPv4 checksum and a UDP checksum that is right, or a partial
# one whose seed is the new source's and that completes right.  veth hands
# the super-packets on whole (the receiver cuts them), so the capture may
# hold one packet per send rather than per datagram.  The counter NAME
# (traffic.py udpcount) has ended: its summary is there.
expect_gso() {
    local name=$1 cap=$2 port=$3 source=$4 text=$5 lines bad
    expect_line "$name-client" "^udpgso: 50 of 50 sends accepted$" "$text: every UDP_SEGMENT send accepted"
    expect_line "$name" "^udpcount: 500 datagrams of 1400 bytes from $source$" \
        "$text: all 500 datagrams delivered from $source"
    expect_line "$name" "^udpcount: 500 datagrams$" "$text: nothing else delivered"
    lines=$(grep -E "^cap: in  $source:[0-9]+ > [0-9.]+:$port udp" "$work/$cap.cap")
    bad=$(grep -vE " ip=ok (l4=ok|l4=partial seed=fresh completed=ok)" <<< "$lines")
    if [ "$(grep -c . <<< "$lines")" -ge 50 ] && [ -z "$bad" ]; then
        pass "$text: $(grep -c . <<< "$lines") packets from $source captured, IPv4 and UDP checksums valid"
    else
        fail "$text: $(grep -c . <<< "$lines") packets from $source captured; bad: $(head -3 <<< "$bad")"
    fi
}


# ================================================================== runs
echo "e2e ($mode): kernel $(uname -r), install tree $prefix"
[ -x "$engine" ] || die "no engine at $engine"
[ -f "$prefix/bpf/xdp_ingress.o" ] || die "no XDP object at $prefix/bpf/xdp_ingress.o"
[ -f "$prefix/bpf/egress_csum.o" ] || die "no checksum action object at $prefix/bpf/egress_csum.o"
setup

payload() {  # payload NAME RULE...
    local name=$1
    shift
    payload_json "$@" > "$work/$name.json"
}

R1=$(rule_json 1 udp 5353 eth0 10.77.1.2 198.51.100.7 10.77.1.1)
R2=$(rule_json 2 tcp 8080 eth0 10.77.1.2 198.51.100.8 10.77.1.1)
R3=$(rule_json 3 udp 7000 eth1 10.77.2.2 192.0.2.9 10.77.2.1)
R4=$(rule_json 4 "" 0 "" 10.77.3.3 203.0.113.5)      # every protocol, every interface
R4B=$(rule_json 4 "" 0 eth1 10.77.3.3 203.0.113.5)
R9=$(rule_json 9 udp 53 eth0 10.77.1.2 198.51.100.7 "" false)

# ------------------------------------------------------------ first run
step "run 1: four rules over eth0 and eth1, one disabled"
payload run1 "$R1" "$R2" "$R3" "$R4" "$R9"
run_engine run1
expect_rc0 run1
expect_report run1 '[{"id":1,"message":"active","ok":true},{"id":2,"message":"active","ok":true},{"id":3,"message":"active","ok":true},{"id":4,"message":"active","ok":true},{"id":9,"message":"disabled","ok":false}]'
expect_state run1 1:eth0 2:eth0 3:eth1 4:eth0 4:eth1
if mountpoint -q /sys/fs/bpf; then
    pass "run1: the engine mounted the BPF filesystem"
else
    fail "run1: /sys/fs/bpf is not mounted"
fi
prog1=$(pinned_prog_id)
if [ -n "$prog1" ]; then
    pass "run1: program pinned at $pin/xdp_ingress_prog (id $prog1)"
else
    fail "run1: no XDP program pinned"
fi
if [ -e "$pin/maps/ingress_rules" ]; then
    pass "run1: map pinned at $pin/maps/ingress_rules"
else
    fail "run1: map not pinned"
fi
expect_map run1 "eth0 198.51.100.7 17 5353 10.77.1.1" "eth0 198.51.100.8 6 8080 10.77.1.1" \
    "eth1 192.0.2.9 17 7000 10.77.2.1" "eth0 203.0.113.5 0 0 10.77.3.3" "eth1 203.0.113.5 0 0 10.77.3.3"
expect_xdp run1 "$prog1" eth0 eth1
if in_ns "$eng" ip -d link show eth0 | grep -q "prog/xdp id $prog1 " && in_ns "$eng" ip link show eth0 | grep -q ' xdp '; then
    pass "run1: ip -d link shows eth0 with program $prog1 in driver mode"
else
    fail "run1: ip -d link: $(in_ns "$eng" ip -d link show eth0)"
fi
if [ "$mode" = host ]; then
    expect_tc_log run1 \
        "$(sweep_lines eth0:20002 eth0:20004 eth1:20006 eth0:20008 eth1:20008)" \
        "tc qdisc replace dev eth0 clsact" "$(filter_add eth0 20002 10.77.1.2 "ip_proto udp dst_port 5353" 198.51.100.7)" \
        "tc qdisc replace dev eth0 clsact" "$(filter_add eth0 20004 10.77.1.2 "ip_proto tcp dst_port 8080" 198.51.100.8)" \
        "tc qdisc replace dev eth1 clsact" "$(filter_add eth1 20006 10.77.2.2 "ip_proto udp dst_port 7000" 192.0.2.9)" \
        "tc qdisc replace dev eth0 clsact" "$(filter_add eth0 20008 10.77.3.3 "" 203.0.113.5)" \
        "tc qdisc replace dev eth1 clsact" "$(filter_add eth1 20008 10.77.3.3 "" 203.0.113.5)"
else
    expect_filters run1 eth0 20002 20004 20008
    expect_filters run1 eth1 20006 20008
fi

step "run 1 traffic: replies from the remote side, rewritten by the XDP program"
capture "$eng" ingress1 eth0
bg_start "$eng" udp1 "$py" "$traffic" udprecv 10.77.1.1 6000 "$bg_limit"
bg_start "$eng" udp3 "$py" "$traffic" udprecv 10.77.2.1 6001 "$bg_limit"
bg_start "$eng" plain "$py" "$traffic" udprecv 10.77.1.1 6002 "$bg_limit"
bg_start "$eng" tcp2 "$py" "$traffic" tcpserve 10.77.1.1 6003 "$bg_limit"
in_ns "$remote" "$py" "$traffic" udpsend 10.77.1.2 5353 198.51.100.7 6000 3 > /dev/null
in_ns "$remote" "$py" "$traffic" udpsend 10.77.2.2 7000 192.0.2.9 6001 3 > /dev/null
in_ns "$remote" "$py" "$traffic" udpsend 10.77.1.2 5354 10.77.1.1 6002 2 > /dev/null      # matches no entry
in_ns "$remote" "$py" "$traffic" udpsend 10.77.1.2 5354 198.51.100.7 6000 2 > /dev/null   # wrong source port
in_ns "$remote" "$py" "$traffic" tcpclient 10.77.1.2 8080 198.51.100.8 6003 "$tcp_to" > "$work/tcp2-client" 2>&1
# Each check waits for its traffic.  The capture shows the datagrams from
# the wrong port handled (behind the XDP program) before udp1's are counted.
expect_line ingress1.cap "^cap: in  10.77.1.2:5354 > 198.51.100.7:6000 udp .*ip=ok l4=ok" \
    "the packet from another port arrives with its destination unchanged"
expect_line ingress1.cap "^cap: in  10.77.1.2:5353 > 10.77.1.1:6000 udp .*ip=ok l4=ok" \
    "capture behind the XDP program: udp destination rewritten, checksums valid"
expect_line ingress1.cap "^cap: in  10.77.1.2:8080 > 10.77.1.1:6003 tcp\[S\] .*ip=ok l4=ok" \
    "capture behind the XDP program: tcp SYN destination rewritten, checksums valid"
expect_line ingress1.cap "^cap: out (10.77.1.1|198.51.100.8):6003 > 10.77.1.2:8080 tcp\[S\.\]" \
    "the listener on 10.77.1.1:6003 answers the rewritten SYN"
expect_datagrams udp1 3 10.77.1.2:5353 "udp to 198.51.100.7 from port 5353 reaches 10.77.1.1:6000 (3 datagrams)"
expect_datagrams udp3 3 10.77.2.2:7000 "udp on eth1 to 192.0.2.9 from port 7000 reaches 10.77.2.1:6001"
expect_datagrams plain 2 10.77.1.2:5354 "traffic matching no entry is delivered unchanged"
if [ "$mode" = guest ]; then
    expect_line tcp2 "^tcpserve: peer 10.77.1.2:8080 said 'ping', closed cleanly" \
        "tcp from the remote side: full exchange across both rewrites (server side)"
    expect_line tcp2-client "^tcpclient: answer 'pong 10.77.1.2:8080', closed cleanly" \
        "tcp from the remote side: full exchange across both rewrites (client side)"
fi
bg_stop
cat "$work/udp1" "$work/udp3" "$work/plain" "$work/tcp2" "$work/tcp2-client" | grep -v '^ready'
if [ "$mode" = guest ]; then

    step "run 1 traffic (guest): the engine side's own traffic, rewritten by the egress filters"
    capture "$remote" egress0 r0
    capture "$remote" egress1 r1
    bg_start "$remote" remote-udp "$py" "$traffic" udprecv 0.0.0.0 5353 "$bg_limit"
    bg_start "$remote" remote-all "$py" "$traffic" udprecv 10.77.3.3 9999 "$bg_limit"
    bg_start "$remote" remote-tcp "$py" "$traffic" tcpserve 10.77.1.2 8080 "$bg_limit"
    in_ns "$eng" "$py" "$traffic" udpsend 10.77.1.1 41000 10.77.1.2 5353 3 > /dev/null
    in_ns "$eng" "$py" "$traffic" udpsend 0.0.0.0 0 10.77.3.3 9999 2 > /dev/null
    in_ns "$eng" "$py" "$traffic" tcpclient 10.77.1.1 0 10.77.1.2 8080 "$tcp_to" > "$work/local-tcp" 2>&1
    expect_datagrams remote-udp 3 198.51.100.7:41000 "udp to 10.77.1.2:5353 is delivered from 198.51.100.7 (egress rewrite)"
    expect_datagrams remote-all 2 "203.0.113.5:[0-9]*" "rule without protocol: udp to 10.77.3.3 is delivered from 203.0.113.5"
    expect_line egress0.cap "^cap: in  198.51.100.7:41000 > 10.77.1.2:5353 udp .*ip=ok l4=ok" \
        "captured on r0: source 198.51.100.7, checksums valid"
    expect_line egress0.cap "^cap: in  198.51.100.8:[0-9]+ > 10.77.1.2:8080 tcp.*ip=ok l4=ok" \
        "captured on r0: tcp leaves with source 198.51.100.8, checksums valid"
    expect_line egress1.cap "^cap: in  203.0.113.5:[0-9]+ > 10.77.3.3:9999 udp .*ip=ok l4=ok" \
        "captured on r1: source 203.0.113.5, checksums valid"
    expect_no_line egress0.cap "^cap: in  10.77.1.1:[0-9]+ > 10.77.1.2:(5353|8080) " \
        "captured on r0: nothing to the rules' ports leaves with 10.77.1.1"
    expect_line remote-tcp "^tcpserve: peer 198.51.100.8:[0-9]+ said 'ping', closed cleanly" \
        "tcp from the engine side: the remote side sees 198.51.100.8"
    expect_line local-tcp "^tcpclient: answer 'pong 198.51.100.8:[0-9]+', closed cleanly" \
        "tcp from the engine side: connect, data both ways and close across both rewrites"
    bg_stop
    cat "$work/remote-udp" "$work/remote-all" "$work/remote-tcp" "$work/local-tcp" | grep -v '^ready'

    step "run 1 traffic (guest): bulk through the egress rewrite (segmentation super-packets)"
    # TCP hands the egress hook super-packets whatever the device's offload
    # settings; their checksums are completed from a seed after the filter.
    # eth0 sends full checksums (offload off), so the remote side checks
    # every segment.  The same uploads go to a port no rule matches, on the
    # same path, for the goodput to compare with (goodput_abba).
    goodput_abba bulk "$eng" "$remote" 10.77.1.2 8090 10.77.1.1 8080 198.51.100.8 "bulk goodput"

    step "run 1 traffic (guest): UDP_SEGMENT through the udp rule and the rule without protocol"
    # A UDP_SEGMENT send needs the device's checksum offload; the remote
    # side then receives partial checksums, which the capture completes the
    # way a NIC would and checks.
    if ! { in_ns "$eng" ethtool -K eth0 tx on > /dev/null && in_ns "$eng" ethtool -K eth1 tx on > /dev/null; }; then
        die "ethtool -K tx on failed"
    fi
    capture "$remote" gso0 r0
    capture "$remote" gso1 r1
    bg_start "$remote" gso-udp "$py" "$traffic" udpcount 0.0.0.0 5353 "$bg_limit" 500
    bg_start "$remote" gso-all "$py" "$traffic" udpcount 10.77.3.3 9999 "$bg_limit" 500
    in_ns "$eng" "$py" "$traffic" udpgso 10.77.1.2 5353 50 1400 10 > "$work/gso-udp-client" 2>&1
    in_ns "$eng" "$py" "$traffic" udpgso 10.77.3.3 9999 50 1400 10 > "$work/gso-all-client" 2>&1
    # The counters end by themselves once all 500 datagrams are in (bg_stop
    # has one that is still short print what it got).
    poll_until "$arrival_limit" has_lines gso-udp '^udpcount: [0-9]+ datagrams$' || true
    poll_until "$arrival_limit" has_lines gso-all '^udpcount: [0-9]+ datagrams$' || true
    bg_stop
    offload_off "$eng" eth0 eth1
    cat "$work/gso-udp-client" "$work/gso-udp" "$work/gso-all-client" "$work/gso-all" | grep -v '^ready'
    expect_gso gso-udp gso0 5353 198.51.100.7 "udp rule"
    expect_gso gso-all gso1 9999 203.0.113.5 "rule without protocol"
fi

# ----------------------------------------------------------- second run
step "run 2: eth0's rules removed"
payload run2 "$R3" "$R4B"
run_engine run2
expect_rc0 run2
expect_report run2 '[{"id":3,"message":"active","ok":true},{"id":4,"message":"active","ok":true}]'
expect_state run2 3:eth1 4:eth1
prog2=$(pinned_prog_id)
if [ -n "$prog2" ] && [ "$prog2" != "$prog1" ]; then
    pass "run2: a freshly loaded program is pinned (id $prog2)"
else
    fail "run2: pinned program id '$prog2' (run 1: $prog1)"
fi
expect_xdp run2 "$prog2" eth1
expect_map run2 "eth1 192.0.2.9 17 7000 10.77.2.1" "eth1 203.0.113.5 0 0 10.77.3.3"
if [ "$mode" = host ]; then
    expect_tc_log run2 \
        "$(sweep_lines eth0:20002 eth0:20004 eth1:20006 eth0:20008 eth1:20008)" \
        "tc qdisc replace dev eth1 clsact" "$(filter_add eth1 20006 10.77.2.2 "ip_proto udp dst_port 7000" 192.0.2.9)" \
        "tc qdisc replace dev eth1 clsact" "$(filter_add eth1 20008 10.77.3.3 "" 203.0.113.5)"
else
    expect_filters run2 eth0
    expect_filters run2 eth1 20006 20008
fi
bg_start "$eng" udp1b "$py" "$traffic" udprecv 10.77.1.1 6000 "$bg_limit"
bg_start "$eng" udp3b "$py" "$traffic" udprecv 10.77.2.1 6001 "$bg_limit"
in_ns "$remote" "$py" "$traffic" udpsend 10.77.1.2 5353 198.51.100.7 6000 2 > /dev/null
# Then one straight to the listener on the same path: once it is in, the two
# before it have been handled.
in_ns "$remote" "$py" "$traffic" udpsend 10.77.1.2 5399 10.77.1.1 6000 1 > /dev/null
in_ns "$remote" "$py" "$traffic" udpsend 10.77.2.2 7000 192.0.2.9 6001 2 > /dev/null
expect_datagrams udp1b 1 10.77.1.2:5399 \
    "run2: replies on eth0 are no longer rewritten (the datagram sent after them straight to 10.77.1.1:6000 arrives alone)"
expect_datagrams udp3b 2 10.77.2.2:7000 "run2: replies on eth1 are still rewritten"
bg_stop

# ------------------------------------------------------------ third run
step "run 3: no rules"
payload run3
run_engine run3
expect_rc0 run3
expect_report run3 '[]'
expect_state run3
if [ ! -e "$pin" ]; then pass "run3: no pin directory"; else fail "run3: $pin still exists: $(ls -R "$pin")"; fi
expect_xdp run3 none
if [ "$mode" = host ]; then
    expect_tc_log run3 "$(sweep_lines eth1:20006 eth1:20008)"
else
    expect_filters run3 eth0
    expect_filters run3 eth1
fi

# ----------------------------------------------------------- failure runs
step "run 4: a rule naming an interface that does not exist"
R5=$(rule_json 5 udp 5353 nosuch0 10.77.1.2 198.51.100.7 10.77.1.1)
R6=$(rule_json 6 udp 7000 eth1 10.77.2.2 192.0.2.9 10.77.2.1)
payload run4 "$R5" "$R6"
run_engine run4
expect_rc0 run4
if [ "$mode" = host ]; then
    # the stand-in accepts every tc call; reading the index fails
    msg5='nosuch0 ingress-xdp: failed to read ifindex for nosuch0: No such file or directory (os error 2)'
else
    msg5='nosuch0: tc qdisc replace failed'
fi
expect_report run4 '[{"id":5,"message":"'"$msg5"'","ok":false},{"id":6,"message":"active","ok":true}]'
expect_state run4 5:nosuch0 6:eth1
prog4=$(pinned_prog_id)
expect_xdp run4 "$prog4" eth1
expect_map run4 "eth1 192.0.2.9 17 7000 10.77.2.1"
if [ "$mode" = guest ]; then expect_filters run4 eth1 20012; fi
bg_start "$eng" udp6 "$py" "$traffic" udprecv 10.77.2.1 6001 "$bg_limit"
in_ns "$remote" "$py" "$traffic" udpsend 10.77.2.2 7000 192.0.2.9 6001 2 > /dev/null
expect_datagrams udp6 2 10.77.2.2:7000 "run4: the other rule's replies are rewritten"
bg_stop

step "run 5: a device without native XDP (lo)"
R7=$(rule_json 7 udp 53 lo 10.77.1.2 198.51.100.7 10.77.1.1)
payload run5 "$R6" "$R7"
run_engine run5
expect_rc0 run5
if [[ $report =~ ^\[\{\"id\":6,\"message\":\"active\ \|\ xdp\ ingress:\ ([^\"]+)\",\"ok\":false\},\{\"id\":7,\"message\":\"active\ \|\ xdp\ ingress:\ ([^\"]+)\",\"ok\":false\}\]$ ]] &&
    [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ]; then
    pass "run5: both rules report the attach failure: ${BASH_REMATCH[1]}"
else
    fail "run5: report '$report'"
fi
expect_state run5 6:eth1 7:lo
expect_xdp run5 "$(pinned_prog_id)" eth1   # eth1 comes before lo, so it is attached

step "run 6: no rules again"
payload run6
run_engine run6
expect_rc0 run6
expect_report run6 '[]'
if [ ! -e "$pin" ]; then pass "run6: no pin directory"; else fail "run6: $pin still exists"; fi
expect_xdp run6 none

echo
finish "e2e ($mode)"
