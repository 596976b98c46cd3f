#!/bin/bash
# Egress cost per packet against the number of engine filters on one
# interface.  Runs in the user-mode Linux guest (run.sh starts it there):
#
#   egress_rules.sh FILTER_ARGS INSTALL_BASE UDP_FLOOD LINES [REPEATS]
#
# The namespace limits-egress-sender-<pid> sends small UDP datagrams to
# limits-egress-receiver-<pid> over a veth pair while the sender's eth0
# carries N of the engine's filters, for N = 0, 1, 10, 100, 1000.  LINES is a
# directory with the engine's exact `tc` words (made by run.sh with
# FILTER_ARGS, on the host: process start in the guest is slow), one filter a
# line: other.batch (rules 1..1000 for other destinations) and last-N (rule N
# for the datagrams).  The checksum action is loaded by the engine's own step
# (FILTER_ARGS --load-action) from INSTALL_BASE.
#   miss  filters 1..N for other destinations: every packet is tried against
#         all N and matches none;
#   last  filters 1..N-1 for other destinations, filter N (the highest
#         preference) for the datagrams: tried against all, rewritten by
#         the last.
# Each case sends a fixed number of datagrams REPEATS times (default 5) and
# prints the median time per packet.  Prints a table; asserts nothing about
# times.  It runs in mount and network namespaces of its own, with a BPF
# filesystem of its own for the action's pin (tests/kernel/lib.sh).
# shellcheck source-path=SCRIPTDIR
set -u
usage="usage: egress_rules.sh FILTER_ARGS INSTALL_BASE UDP_FLOOD LINES [REPEATS]"
filter_args=${1:?$usage}
install_base=${2:?$usage}
flood=${3:?$usage}
lines=${4:?$usage}
repeats=${5:-5}
# shellcheck source=../../tests/kernel/lib.sh
. "$(cd "$(dirname "$0")" && pwd)/../../tests/kernel/lib.sh"
private_mounts "$@"
mark_started
test_begin limits-egress
sender=limits-egress-sender-$$
receiver=limits-egress-receiver-$$

# Datagrams per run for each filter count: about a second or two each in the
# guest on an idle 2-core host.
declare -A packets=([0]=100000 [1]=100000 [10]=50000 [100]=20000 [1000]=1000)
counts=(0 1 10 100 1000)

netns_add "$sender" "$receiver"
veth "$sender" eth0 10.77.50.1/24 "$receiver" eth0 10.77.50.2/24
# The receiver answers nothing: no ICMP for the closed port.
in_ns "$receiver" sysctl -qw net.ipv4.icmp_ratelimit=1000000 || true
ip -n "$sender" neigh replace 10.77.50.2 lladdr "$(mac_of "$receiver" eth0)" dev eth0 nud permanent
in_ns "$sender" tc qdisc replace dev eth0 clsact || die "tc qdisc replace dev eth0 clsact failed"
"$filter_args" --load-action "$install_base" || die "the checksum action did not load"

# load_filters FILE: the sender's egress holds exactly the filters of FILE.
load_filters() {
    in_ns "$sender" tc filter del dev eth0 egress 2>/dev/null
    [ -s "$1" ] || return 0
    in_ns "$sender" tc -batch "$1" || die "tc -batch $1 failed"
}

# run_case N KIND: prints the median ns per packet of REPEATS runs.
run_case() {
    local n=$1 kind=$2 r out per all=()
    for r in $(seq "$repeats"); do
        out=$(in_ns "$sender" "$flood" 10.77.50.2 9 "${packets[$n]}") || die "udp_flood failed: $out"
        per=$(sed -n 's/.* \([0-9.]*\) ns per packet.*/\1/p' <<< "$out")
        echo "  N=$n $kind run $r: $out" >&2
        all+=("$per")
    done
    printf '%s\n' "${all[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

declare -A miss last
for n in "${counts[@]}"; do
    head -n "$n" "$lines/other.batch" > "$work/miss.batch"
    load_filters "$work/miss.batch"
    have=$(in_ns "$sender" tc filter show dev eth0 egress | grep -c ' flower .*handle ')
    [ "$have" = "$n" ] || die "N=$n: $have filters installed"
    miss[$n]=$(run_case "$n" miss)
    if [ "$n" -gt 0 ]; then
        head -n "$((n - 1))" "$lines/other.batch" > "$work/last.batch"
        cat "$lines/last-$n" >> "$work/last.batch"
        load_filters "$work/last.batch"
        before=$(in_ns "$sender" tc -s filter show dev eth0 egress pref $((20000 + 2 * n)) | sed -n 's/^[[:space:]]*Sent [0-9]* bytes \([0-9]*\) pkt.*/\1/p' | head -1)
        last[$n]=$(run_case "$n" last)
        after=$(in_ns "$sender" tc -s filter show dev eth0 egress pref $((20000 + 2 * n)) | sed -n 's/^[[:space:]]*Sent [0-9]* bytes \([0-9]*\) pkt.*/\1/p' | head -1)
        matched=$((${after:-0} - ${before:-0}))
        want=$((repeats * packets[$n]))
        [ "$matched" = "$want" ] || echo "WARNING: N=$n: the last filter matched $matched packets, want $want" >&2
    fi
done
load_filters /dev/null

echo
echo "egress cost per packet, median of $repeats runs (ns; ratio to no filters)"
printf '%6s %10s %12s %8s %12s %8s\n' filters packets miss ratio last ratio
base=${miss[0]}
for n in "${counts[@]}"; do
    m=${miss[$n]} l=${last[$n]:-}
    printf '%6s %10s %12s %8s %12s %8s\n' "$n" "${packets[$n]}" "$m" \
        "$(awk -v a="$m" -v b="$base" 'BEGIN { printf "%.1f", a / b }')" "${l:--}" \
        "$( [ -n "$l" ] && awk -v a="$l" -v b="$base" 'BEGIN { printf "%.1f", a / b }' || echo -)"
done
exit 0
