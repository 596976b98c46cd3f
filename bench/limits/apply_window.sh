#!/bin/bash
# The window in which a rule's traffic leaves without its rewrite during a
# re-run of `apply`: the sweep removes every filter of the previous state,
# the install pass puts the wanted ones back.  Runs in the user-mode Linux
# guest (run.sh starts it there):
#
#   apply_window.sh PREFIX CALL_CLOCK N [PLAIN]
#
# PREFIX is an install tree (bin/tessaro-bpf, bpf/*.o, runtime/).  The engine
# runs as its parent starts it, in the network namespace
# limits-window-engine-<pid> with one veth interface eth0 and a /sys of its
# own, with N UDP rules on eth0: a first run installs them, a second run
# with the same payload is measured.  In the second run `tc` and `bpftool`
# are CALL_CLOCK stand-ins that time every call of the real tool.
# Printed: the total time of the run; per rule 1 and rule N, the time from
# the start of its filter's deletion to the end of its re-installation
# (outer) and from the end of the deletion to the start of the installation
# (inner); the same for the XDP program (detach to attach).  With PLAIN
# set, a third run without the stand-ins gives the run's time without their
# overhead.
#
# With LIMITS_NO_FLOWER=1 it runs on a kernel without cls_flower (the host
# kernel here): every tool call is real, the filter additions fail in the
# kernel and the rules report so; the calls' cost is their process start
# and netlink round trip, which is what the window is made of.
# shellcheck source-path=SCRIPTDIR
set -u
prefix=${1:?usage: apply_window.sh PREFIX CALL_CLOCK N [PLAIN]}
clock=${2:?usage: apply_window.sh PREFIX CALL_CLOCK N [PLAIN]}
n=${3:?usage: apply_window.sh PREFIX CALL_CLOCK N [PLAIN]}
plain=${4:-}
# shellcheck source=../../tests/kernel/lib.sh
. "$(cd "$(dirname "$0")" && pwd)/../../tests/kernel/lib.sh"
engine_test_begin limits-window "$@"
netns_add "$eng" "$remote"
veth "$eng" eth0 10.77.1.1/24 "$remote" r0 ""
sysfs_of "$eng"

mkdir -p "$work/bin"
ln -s "$clock" "$work/bin/tc"
ln -s "$clock" "$work/bin/bpftool"
engine_prepare "$prefix"

# N UDP rules on eth0, one subshell for all of them (process start in the
# guest is slow).
mapfile -t rules < <(for i in $(seq 1 "$n"); do
    rule_json "$i" udp 7000 eth0 "10.88.$((i / 250)).$((i % 250 + 1))" "198.51.$((100 + i / 250)).$((i % 250 + 1))"
    echo
done)
payload_json "${rules[@]}" > "$work/payload.json"

# run NAME PATH [LOG]: one apply; prints its wall time in ms.
run() {
    local name=$1 path=$2 log=${3:-} t0 t1
    t0=$("$clock" --now)
    engine_apply "$eng" "$path" TESSARO_CALL_LOG="$log" < "$work/payload.json" > "$work/$name.out" 2> "$work/$name.err"
    local rc=$?
    t1=$("$clock" --now)
    [ "$rc" = 0 ] || die "$name: engine exit $rc: $(cat "$work/$name.err")"
    local bad
    bad=$(grep -o '"ok":false' "$work/$name.out" | wc -l)
    [ "$bad" = 0 ] || [ "${LIMITS_NO_FLOWER:-}" = 1 ] || die "$name: $bad rules failed: $(head -c 600 "$work/$name.out")"
    echo $(((t1 - t0) / 1000000))
}

echo "apply window, $n rules on eth0, kernel $(uname -r)"
ms=$(run install "$base_path") || { echo "$ms"; exit 1; }
echo "first run (installs): $ms ms"
have=$(in_ns "$eng" tc filter show dev eth0 egress | grep -c ' flower .*handle ')
[ "$have" = "$n" ] || [ "${LIMITS_NO_FLOWER:-}" = 1 ] || die "$have filters after the first run, want $n"
log=$work/calls.log
ms=$(run timed "$work/bin:$base_path" "$log") || { echo "$ms"; exit 1; }
echo "second run (timed tool calls): $ms ms, $(wc -l < "$log") tool calls"
if [ -n "$plain" ]; then
    ms=$(run plain "$base_path") || { echo "$ms"; exit 1; }
    echo "third run (no stand-ins): $ms ms"
fi
if [ -n "${GUEST_ARTIFACTS:-}" ]; then cp "$log" "$GUEST_ARTIFACTS/calls-$n.log"; fi

# window PREF: outer and inner window of the filter at PREF, in ms.
window() {
    awk -v pref="$1" '
        $4 == "tc" && $5 == "filter" && $6 == "del" && $0 ~ (" pref " pref "( |$)") { ds = $1; de = $2 }
        $4 == "tc" && $5 == "filter" && $6 == "add" && $0 ~ (" pref " pref "( |$)") { as = $1; ae = $2 }
        END { printf "outer %.1f ms, inner %.1f ms", (ae - ds) / 1e6, (as - de) / 1e6 }' "$log"
}
echo "rule 1 (pref 20002): $(window 20002)"
echo "rule $n (pref $((20000 + 2 * n))): $(window $((20000 + 2 * n)))"
awk '
    $4 == "bpftool" && $5 == "net" && $6 == "detach" && !ds { ds = $1 }
    $4 == "bpftool" && $5 == "net" && $6 == "detach" { de = $2 }
    $4 == "bpftool" && $5 == "net" && $6 == "attach" { as = $1; ae = $2 }
    $4 == "tc" && $6 == "del" { nd++; sd += $2 - $1 }
    $4 == "tc" && $6 == "add" { na++; sa += $2 - $1 }
    $4 == "bpftool" && $5 == "map" { nm++; sm += $2 - $1 }
    $4 == "tc" && $5 == "qdisc" { nq++; sq += $2 - $1 }
    END {
        printf "XDP program (detach to attach): outer %.1f ms, inner %.1f ms\n", (ae - ds) / 1e6, (as - de) / 1e6
        printf "tool calls: %d filter deletions, mean %.1f ms; %d filter additions, mean %.1f ms; %d map updates, mean %.1f ms\n",
            nd, nd ? sd / nd / 1e6 : 0, na, na ? sa / na / 1e6 : 0, nm, nm ? sm / nm / 1e6 : 0
        printf "clsact calls: %d, mean %.1f ms\n", nq, nq ? sq / nq / 1e6 : 0
    }' "$log"
exit 0
