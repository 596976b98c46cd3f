#!/bin/bash
# Reruns the measurements behind docs/limits.md, each in a
# guest kernel of its own, the one tests/kernel/guest/guest.sh chooses
# (TESSARO_GUEST=uml for the user-mode Linux guest those figures come
# from; one guest at a time on the machine: every boot holds
# /run/tessaro-guest.lock):
#
#   bench/limits/run.sh BUILD_DIR [egress] [window N]...
#
# BUILD_DIR is a release build with the targets tessaro-bpf,
# tessaro_filter_args, tessaro_udp_flood and tessaro_call_clock.  Without
# further arguments it runs `egress`, `window 10`, `host-window 10` and
# `host-window 1000` (a `window 1000` in the guest takes most of an hour:
# every tool start there costs a third of a second).
#   egress     egress cost per packet for 0, 1, 10, 100, 1000 filters
#              (egress_rules.sh; LIMITS_REPEATS runs per case, default 5)
#   window N   the window without rewrite in a re-run with N rules
#              (apply_window.sh; LIMITS_PLAIN=1 adds a run without the
#              timing stand-ins)
#   host-window N   the same on the host kernel, without a guest: the
#              filter additions fail there (no cls_flower), every call is
#              real
# Needs root.  Results go to stdout; times are reported, never judged.
set -u
build=${1:?usage: run.sh BUILD_DIR [egress] [window N]...}
shift
[ $# -gt 0 ] || set -- egress window 10 host-window 10 host-window 1000
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/../../tests/kernel/guest/guest.sh
build=$(cd "$build" && pwd)
for t in bench/limits/tessaro_udp_flood bench/limits/tessaro_call_clock tests/kernel/tessaro_filter_args; do
    [ -x "$build/$t" ] || { echo "missing $build/$t: build the targets first" >&2; exit 2; }
done

tree=$(mktemp -d /tmp/tessaro-limits.XXXXXX)
trap 'rm -rf "$tree"' EXIT
prefix=$tree/opt/tessaro
cmake --install "$build" --prefix "$prefix" > "$tree/install.log" 2>&1 || { cat "$tree/install.log"; exit 1; }
mkdir -p "$prefix/runtime"

# The engine's filter lines for egress_rules.sh: rules 1..1000 for UDP port
# 7000 to 10.88.x.y (nothing sends there), and rule N for the datagrams.
lines=$tree/lines
mkdir -p "$lines"
# filter_line IFACE ID PROTOCOL PORT DESTINATION SOURCE: the engine's words
# for one filter on one line, as tc -batch reads them.
filter_line() {
    local words
    words=$("$build/tests/kernel/tessaro_filter_args" "$@") || exit 1
    printf '%s\n' "${words//$'\n'/ }"
}
for i in $(seq 1 1000); do
    filter_line eth0 "$i" udp 7000 "10.88.$((i / 250)).$((i % 250 + 1))" 198.51.100.1
done > "$lines/other.batch"
for i in 1 10 100 1000; do
    filter_line eth0 "$i" udp 9 10.77.50.2 198.51.100.9 > "$lines/last-$i"
done

# The lock lies in /run, which root alone may write: a lock file in /tmp
# could be anyone's, held by them for ever.
guest() { flock /run/tessaro-guest.lock "$runner" -s "$@"; }
echo "host load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
while [ $# -gt 0 ]; do
    case $1 in
        egress)
            guest -t 900 "$here/egress_rules.sh" "$build/tests/kernel/tessaro_filter_args" "$build" \
                "$build/bench/limits/tessaro_udp_flood" "$lines" "${LIMITS_REPEATS:-5}" || status=1
            shift ;;
        window)
            guest -t 900 "$here/apply_window.sh" "$prefix" "$build/bench/limits/tessaro_call_clock" "${2:?window N}" \
                "${LIMITS_PLAIN:-}" || status=1
            shift 2 ;;
        host-window)
            LIMITS_NO_FLOWER=1 "$here/apply_window.sh" "$prefix" "$build/bench/limits/tessaro_call_clock" "${2:?host-window N}" \
                "${LIMITS_PLAIN:-}" || status=1
            shift 2 ;;
        *) echo "unknown measurement '$1'" >&2; exit 2 ;;
    esac
    echo "host load after: $(cut -d' ' -f1-3 /proc/loadavg)"
done
exit $status
