#!/bin/bash
# The engine's egress filters on a kernel that has cls_flower, act_pedit and
# act_csum (run it in the user-mode Linux guest: uml_test.sh runs it there):
#
#   egress_filter_kernel.sh FILTER_ARGS
#
# FILTER_ARGS is the tessaro_filter_args program: it prints the engine's own
# `tc` argument list for a rule, so the filters below are exactly the ones the
# engine installs.  Two network namespaces joined by a veth pair; namespace A
# sends, namespace B receives and captures.  For a UDP rule, a TCP rule and a
# rule without protocol the test checks that the packets reaching B carry the
# rule's source address and valid IPv4, UDP and TCP checksums (csumcap.py
# recomputes them from the captured bytes), and that B's sockets receive the
# traffic.  A's checksum offload is off, so B's kernel verifies every
# checksum before it delivers.
#
# Known limit, reported but not required: bulk TCP, which the stack hands to
# the egress hook as GSO super-packets (even with the device's gso off), leaves
# with checksums seeded for the old source address (the csum action skips GSO
# packets), so those segments arrive with bad TCP checksums.  TCP is checked
# with writes below the MSS.
set -u
echo "kernel-test: started in guest"

filter_args=${1:?usage: egress_filter_kernel.sh FILTER_ARGS}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/background.sh"
cap=$here/uml/csumcap.py
traffic=$here/traffic.py
py=/usr/bin/python3
[ -x "$py" ] || py=python3

. "$here/veth_pair.sh" egress-filter

# Addresses (all inside the two namespaces):
#   A eth0 10.77.10.1/24, B eth0 10.77.10.2/24 and 10.77.11.3/32
#   rule 1  udp 9000  to 10.77.10.2  rewritten source 198.51.100.21
#   rule 2  tcp 9001  to 10.77.10.2  rewritten source 198.51.100.22
#   rule 3  (none)    to 10.77.11.3  rewritten source 198.51.100.23
# Checked: UDP and TCP (writes below the MSS) for every rule.
setup() {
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
    inA tc filter add dev eth0 ingress protocol ip pref 1 flower dst_ip 198.51.100.22 \
        action pedit ex munge ip dst set 10.77.10.1 pipe csum ip and tcp and udp ||
        die "helper ingress filter failed"
    inA tc filter add dev eth0 ingress protocol ip pref 2 flower dst_ip 198.51.100.23 \
        action pedit ex munge ip dst set 10.77.10.1 pipe csum ip and tcp and udp ||
        die "helper ingress filter failed"
}

# install_rule ID PROTOCOL PORT DESTINATION SOURCE: the engine's filter.
install_rule() {
    local out args
    out=$("$filter_args" eth0 "$@") || die "filter_args $* failed"
    mapfile -t args <<< "$out"
    [ "${#args[@]}" -gt 0 ] || die "filter_args $* printed nothing"
    echo "+ tc ${args[*]}"
    inA tc "${args[@]}" || die "tc ${args[*]} failed"
}

# bg NAME A|B CMD...: a background helper (bg_start) in namespace A or B
# with output in $work/NAME.
bg() {
    local name=$1 ns=$A
    [ "$2" = B ] && ns=$B
    shift 2
    # ip netns exec execs the command: the job's pid is the helper's own.
    bg_start "$work/$name" ip netns exec "$ns" "$@" || die "$name did not start: $(cat "$work/$name")"
}
stop_bg() { bg_stop 2; }

# capture NAME: csumcap on B's eth0.
capture() { bg "$1.cap" B env ORIG_SRC=10.77.10.1 "$py" "$cap" eth0 300; }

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
setup

install_rule 1 udp 9000 10.77.10.2 198.51.100.21
install_rule 2 tcp 9001 10.77.10.2 198.51.100.22
install_rule 3 "" 0 10.77.11.3 198.51.100.23
shown=$(inA tc filter show dev eth0 egress)
for pref in 20002 20004 20006; do
    grep -q "pref $pref flower" <<< "$shown" || fail "filter with pref $pref not installed"
done

# --- UDP, TCP with small writes; sender checksum offload off
inA ethtool -K eth0 tx off > /dev/null || die "ethtool -K eth0 tx off failed"
capture small
bg udp1 B "$py" "$traffic" udprecv 0.0.0.0 9000 300
bg udp3 B "$py" "$traffic" udprecv 0.0.0.0 9002 300
bg tcp2 B "$py" "$traffic" tcpsink 0.0.0.0 9001 300
bg tcp3 B "$py" "$traffic" tcpsink 0.0.0.0 9003 300
inA "$py" "$traffic" udpsend 0.0.0.0 0 10.77.10.2 9000 5 > /dev/null
inA "$py" "$traffic" udpsend 0.0.0.0 0 10.77.11.3 9002 5 > /dev/null
inA "$py" "$traffic" tcpsend 10.77.10.2 9001 50000 60 small > "$work/tcp2-client" 2>&1
inA "$py" "$traffic" tcpsend 10.77.11.3 9003 20000 60 small > "$work/tcp3-client" 2>&1
stop_bg
grep -hv -e '^ready' -e 'probe' "$work/udp1" "$work/udp3" "$work/tcp2" "$work/tcp3"
cat "$work/tcp2-client" "$work/tcp3-client"

# expect_datagrams FILE COUNT SOURCE TEXT
expect_datagrams() {
    local n others
    n=$(grep -c "^udprecv: from $3:" "$work/$1")
    others=$(grep '^udprecv: from' "$work/$1" | grep -v "^udprecv: from $3:")
    if [ "$n" = "$2" ] && [ -z "$others" ]; then pass "$4"; else fail "$4: $(cat "$work/$1")"; fi
}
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

# --- known limit: bulk TCP (reported, not required).  TCP hands the egress
# hook GSO super-packets whatever the device's gso setting; the csum action
# leaves those alone and the segments are finished later from a checksum
# seeded for the old source, so some arrive with bad TCP checksums.
capture gso
bg gso B "$py" "$traffic" tcpsink 0.0.0.0 9001 300
inA "$py" "$traffic" tcpsend 10.77.10.2 9001 200000 60 > "$work/gso-client" 2>&1
stop_bg
echo "note (known limit, not required): bulk TCP in one 200000-byte write:"
grep -hv '^ready' "$work/gso" "$work/gso-client" | sed 's/^/  /'
grep -E '^cap: in .* > 10.77.10.2:9001 tcp' "$work/gso.cap" |
    sed -E 's/.* (ip=[a-zA-Z]+).* (l4=[a-zA-Z]+).*/\1 \2/' | sort | uniq -c | sed 's/^/  tcp segments: /'

if [ "$failures" -gt 0 ]; then
    echo "egress filter test: $failures failure(s)"
    exit 1
fi
echo "egress filter test: all checks passed"
exit 0
